// The station's live view: one row per port, redrawn in place on a terminal
// that terminfo knows. A stand-in until the view itself is merged: it never
// opens, so the station writes plain lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_port.h"

// A label as --labels gives it, without its terminator.
constexpr size_t label_bytes_max = 128;
// "FAILED: " and the child's last line, cut here.
constexpr size_t verdict_bytes_max = 160;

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

// 1 when the live view is drawn, 0 when the caller writes plain lines.
int view_open();
void view_draw(const port_row *rows, size_t count, const char *footer);
void view_close();
// The row as one line of text (no newline), cut to width columns.
void format_row(const port_row &row, char *out, size_t out_bytes, size_t width);
