// The station's live view: one row per port, redrawn in place on a terminal
// through terminfo; and a row's words as one line, for tests and plain lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_port.h"

// The longest label a --labels file may give a port.
constexpr size_t label_bytes_max = 128;
// A run's verdict, "ok 86.1 s" or "FAILED ..." with a refusal's line cut, and
// its terminator.
constexpr size_t verdict_bytes_max = 256;
// A whole row at any width: the longest port, label and verdict, the other
// columns and a terminator.
constexpr size_t row_text_bytes = 512;

// One row per port, as the station shows it.
struct port_row {
    char port[port_text_bytes];       // "1-4.2", as --list prints it
    char label[label_bytes_max + 1];  // "" when none
    const char *identity;             // "boot", "flash", "fallback", or "" when not on the bus
    const char *phase;                // "wait", "boot", "check", "erase", "write", "read-back", or ""
    int percent;                      // 0..100 within the phase, -1 when the phase shows none
    uint32_t elapsed_ms;              // since the port's child started
    char verdict[verdict_bytes_max];  // "" while running; "ok 86.1 s", "FAILED: ...", "ignored"
};

// 1 when standard output is a terminal whose type terminfo knows, with
// cursor-up and clear-to-end-of-line: the live view is drawn. 0 otherwise
// (a pipe, a file, TERM=dumb, an unknown TERM): the caller writes plain lines.
// Installs a SIGWINCH handler (it sets a flag) only when it returns 1.
int view_open();
// Redraws every row in place, each cut to the terminal's width, then the
// footer: "" or nullptr for none, else one or more lines split at '\n' (the
// summary). Rows that do not fit the terminal's height give way to one line
// "+N more". Meant for at most 10 calls a second; after a SIGWINCH the next
// call redraws to the new size. Does nothing unless view_open returned 1.
void view_draw(const port_row *rows, size_t count, const char *footer);
// Leaves the last drawing on screen with the cursor on the line below it, and
// gives SIGWINCH back to its former handler.
void view_close();
// The row as one line of text (no newline), cut to width columns and to
// out_bytes with its terminator: the words the live view shows. Control
// characters become blanks and bytes that are not UTF-8 become '?', so that
// nothing in a label or a child's last line can move the cursor.
void format_row(const port_row &row, char *out, size_t out_bytes, size_t width);
