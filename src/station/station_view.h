// The station's live view: a table with a row per port, the running totals
// and what the station waits for, redrawn in place on a terminal through
// terminfo. The drawing is a function of the view and the terminal's facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <string>
#include <vector>

#include "common/usb_port.h"
#include "station/port_set.h"
#include "station/station_limits.h"

// A label as the view and the plain lines show it: escaped as a string in a
// message is, every byte of it four at most, so that no byte of it acts on
// the terminal (C1 controls such as CSI among them).
struct label_text {
    char text[4 * label_bytes_max + 1];
};
label_text shown_label(const char *label);
// More lines than any terminal shows; a drawing is cut to the screen anyway.
constexpr size_t view_lines_max = 256;

// How a row's verdict stands out where the terminal can show it.
enum class verdict_look : uint8_t { plain, good, bad };

// One row per port, as the station shows it.
struct port_row {
    char port[port_text_bytes];       // "1-4.2", as --list prints it
    char label[label_bytes_max + 1];  // "" when none
    const char *identity;             // "boot", "flash", "fallback", or "" when not on the bus
    const char *phase;                // "wait", "boot", "check", "erase", "write", "read-back", or ""
    int percent;                      // 0..100 within the phase, -1 when the phase shows none
    uint32_t elapsed_ms;              // since the port's child started
    char verdict[verdict_bytes_max];  // "" while running; "ok 86.1 s", "FAILED: ...", "ignored", "busy: ..."
    verdict_look look;
};

// The terminal as terminfo describes its type and the kernel its size. A
// capability is null where the terminal lacks it; bold and setaf are null
// too where colour is unwanted (NO_COLOR) or cannot be turned off (no sgr0).
struct view_terminal {
    size_t cols = 80;
    size_t lines = 24;
    const char *cuu = nullptr;   // cursor up N lines
    const char *cuu1 = nullptr;  // cursor up one line
    const char *cr = nullptr;    // to column 0
    const char *el = nullptr;    // clear to end of line
    const char *ed = nullptr;    // clear to end of screen
    const char *home = nullptr;  // to the screen's top left corner
    const char *bold = nullptr;
    const char *setaf = nullptr;  // foreground colour N
    const char *sgr0 = nullptr;   // every attribute off
};

// What a drawing left on screen: the lines it took, counted from its top.
struct view_screen {
    size_t lines = 0;
};

// One line of a frame, and the bytes of its verdict that stand out.
struct view_line {
    std::string text;
    verdict_look look = verdict_look::plain;
    size_t look_at = 0, look_bytes = 0;
};

// The view the station owns: what it shows, fed before each drawing, and the
// terminal it draws on once view_open has found one.
struct station_view {
    port_row rows[station_ports_max];
    size_t count = 0;
    unsigned updated = 0, failed = 0, running = 0, busy = 0;
    bool totals = true;                 // the totals line; off for the last drawing, the summary follows
    const port_set *waiting = nullptr;  // the ports --watch waits on, or null when it does not wait
    const char *notice = nullptr;       // a line of the station's own below the totals, or null
    bool on = false;
    view_terminal term;
    view_screen drawn;
    struct sigaction former_winch {};
};

// The frame for a terminal of cols x lines: the header row, a row per port,
// the totals and what the station waits for. No line reaches the last
// column, so that no terminal marks one as wrapped; the columns follow from
// the width and the ports alone. Narrow, the time and the identity go, then
// the label is cut; the port, the label and the status (phase and percent,
// or the verdict) stay, and a cut ends in an ellipsis. Rows beyond the
// height go failures first, then runs, and the rest fold into one line that
// counts them by kind ("+9 ok"). Controls in a label or verdict become
// blanks and bytes that are not UTF-8 '?', so that nothing a child printed
// can move the cursor.
std::vector<view_line> view_frame(const station_view &v, size_t cols, size_t lines);
// The bytes that draw frame over the drawing *drawn left, and *drawn updated.
// After a resize the whole screen is cleared first: a terminal that re-flowed
// the earlier drawing leaves it in lines no count can find again.
std::string view_bytes(const view_terminal &t, view_screen *drawn, const std::vector<view_line> &frame, bool resized);

// 1 when standard output is a terminal whose type terminfo knows, with
// cursor-up, carriage return and clear-to-end-of-line: the live view is
// drawn. 0 otherwise (a pipe, a file, TERM=dumb, an unknown TERM): the caller
// writes plain lines. Installs a SIGWINCH handler (it sets a flag) only when
// it returns 1.
int view_open(station_view *v);
// Draws v's frame in place, at most ten times a second; after a SIGWINCH, to
// the new size. Does nothing unless view_open returned 1.
void view_draw(station_view *v);
// Leaves the last drawing on screen with the cursor on the line below it, and
// gives SIGWINCH back to its former handler.
void view_close(station_view *v);
