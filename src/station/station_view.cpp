// The station's live view: rows of text cut to the terminal, drawn over the
// previous drawing with terminfo's cursor-up and clear-to-end-of-line.
#include "station/station_view.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/write_whole.h"

// Last: term.h defines capability names (lines, columns, ...) as macros.
#include <term.h>

namespace {

// More lines than any terminal shows; the drawing is cut to the screen anyway.
constexpr size_t view_lines_max = 256;
// When the terminal reports no size at all.
constexpr size_t fallback_cols = 80;
constexpr size_t fallback_rows = 24;
// A drawing is written in pieces of this size: one write() per frame at the
// usual sizes, so the terminal never shows half a frame.
constexpr size_t frame_bytes = 16384;

volatile sig_atomic_t resized = 0;
bool view_on = false;
const char *cap_cuu = nullptr;   // cursor up N lines
const char *cap_cuu1 = nullptr;  // cursor up one line
const char *cap_el = nullptr;    // clear to end of line
const char *cap_ed = nullptr;    // clear to end of screen, or nullptr
const char *cap_cr = nullptr;    // to column 0
bool wraps_at_margin = false;
size_t text_cols = fallback_cols;
size_t screen_rows = fallback_rows;
// The columns each line of the last drawing took, to find it again after the
// terminal has re-flowed it to a new width.
size_t drawn_lines = 0;
uint16_t drawn_cols[view_lines_max];
struct sigaction former_winch;
char frame[frame_bytes];
size_t frame_used = 0;

void on_winch(int) { resized = 1; }

// -------- text cut to columns --------

// How many bytes the UTF-8 sequence at s takes (0: not UTF-8), and a bound on
// the columns it shows in: 2 for anything beyond two bytes, where the wide
// characters are, so that a cut row never wraps.
size_t utf8_sequence(const unsigned char *s, size_t left, size_t *cols)
{
    struct lead { unsigned char lo, hi, second_lo, second_hi; size_t bytes; };
    // The second byte's range excludes overlong forms and surrogates.
    static constexpr lead leads[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const lead &l : leads) {
        if (s[0] < l.lo || s[0] > l.hi)
            continue;
        if (left < l.bytes || s[1] < l.second_lo || s[1] > l.second_hi)
            return 0;
        for (size_t i = 2; i < l.bytes; ++i)
            if ((s[i] & 0xC0) != 0x80)
                return 0;
        *cols = l.bytes == 2 ? 1 : 2;
        return l.bytes;
    }
    return 0;
}

// Copies in[0, in_len) to out, cut to width columns and to out_bytes with the
// terminator, without trailing blanks; returns the columns taken. Controls
// (C0, DEL, and C1 as UTF-8) become a blank, bytes that are not UTF-8 a '?'.
size_t copy_cut(const char *in, size_t in_len, char *out, size_t out_bytes, size_t width)
{
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    size_t i = 0, o = 0, cols = 0, kept = 0, kept_cols = 0;
    while (i < in_len && out_bytes > 0) {
        size_t glyph_cols = 1;
        size_t n = s[i] < 0x80 ? 1 : utf8_sequence(s + i, in_len - i, &glyph_cols);
        bool control = s[i] < 0x20 || s[i] == 0x7F || (s[i] == 0xC2 && n == 2 && s[i + 1] < 0xA0);
        const char *glyph = n == 0 ? "?" : control ? " " : in + i;
        size_t glyph_bytes = n == 0 || control ? 1 : n;
        if (cols + glyph_cols > width || o + glyph_bytes >= out_bytes)
            break;
        memcpy(out + o, glyph, glyph_bytes);
        o += glyph_bytes;
        cols += glyph_cols;
        if (glyph[0] != ' ') {
            kept = o;
            kept_cols = cols;
        }
        i += n == 0 ? 1 : n;
    }
    if (out_bytes > 0)
        out[kept] = '\0';
    return kept_cols;
}

// "12.3 s" from milliseconds, in integers: no rounding up past the verdict's.
void format_elapsed(uint32_t ms, char (&text)[24])
{
    snprintf(text, sizeof text, "%u.%u s", static_cast<unsigned>(ms / 1000),
             static_cast<unsigned>(ms % 1000 / 100));
}

// -------- the frame: terminal output gathered, then written whole --------

void frame_flush()
{
    // A terminal that takes nothing more: the view cannot say so anywhere.
    write_whole(STDOUT_FILENO, frame, frame_used);
    frame_used = 0;
}

int frame_putc(int c)
{
    if (frame_used == frame_bytes)
        frame_flush();
    frame[frame_used++] = static_cast<char>(c);
    return c;
}

void frame_put(const char *text)
{
    for (; *text; ++text)
        frame_putc(static_cast<unsigned char>(*text));
}

void frame_cap(const char *cap) { tputs(cap, 1, frame_putc); }

// Prefers cuu: screen's cuu1 is reverse index, which scrolls at the top.
void frame_up(size_t n)
{
    if (n == 0)
        return;
    if (cap_cuu) {
        frame_cap(tiparm(cap_cuu, static_cast<int>(n)));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        frame_cap(cap_cuu1);
}

// -------- the terminal --------

const char *string_cap(const char *name)
{
    char *cap = tigetstr(name);
    // (char *)-1: not a string capability; nullptr: this terminal lacks it.
    return cap == reinterpret_cast<char *>(-1) ? nullptr : cap;
}

size_t size_or(int value, size_t fallback) { return value > 0 ? static_cast<size_t>(value) : fallback; }

// The size as the terminal has it now (it changes under SIGWINCH), else as
// terminfo describes the type.
void read_size()
{
    winsize ws{};
    bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
    size_t cols = known && ws.ws_col > 0 ? ws.ws_col : size_or(tigetnum("cols"), fallback_cols);
    screen_rows = known && ws.ws_row > 0 ? ws.ws_row : size_or(tigetnum("lines"), fallback_rows);
    // A terminal that wraps as soon as the last column is written, rather
    // than at the next character, would push every full row onto two lines.
    text_cols = wraps_at_margin && cols > 1 ? cols - 1 : cols;
}

// The lines the last drawing takes now: a terminal that re-flows its screen
// to a narrower width (tmux, VTE) folds each longer line. One that cuts
// instead leaves fewer, so the redraw starts a little higher and clears the
// rest below: a line above the view may be lost, but no row is left twice.
size_t reflowed_lines()
{
    size_t total = 0;
    for (size_t i = 0; i < drawn_lines; ++i)
        total += drawn_cols[i] <= text_cols ? 1 : (drawn_cols[i] + text_cols - 1) / text_cols;
    return total;
}

// -------- drawing --------

void draw_line(const char *text, size_t len, size_t *line_count)
{
    char cut[row_text_bytes];
    size_t cols = copy_cut(text, len, cut, sizeof cut, text_cols);
    frame_cap(cap_cr);
    frame_put(cut);
    frame_cap(cap_el);
    frame_put("\n");
    drawn_cols[(*line_count)++] = static_cast<uint16_t>(cols);
}

size_t footer_lines(const char *footer)
{
    size_t n = 0;
    for (const char *p = footer; p && *p; ++n) {
        const char *end = strchr(p, '\n');
        p = end ? end + 1 : p + strlen(p);
    }
    return n;
}

void draw_footer(const char *footer, size_t room, size_t *line_count)
{
    for (const char *p = footer; p && *p && room > 0; --room) {
        const char *end = strchr(p, '\n');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        draw_line(p, len, line_count);
        p += end ? len + 1 : len;
    }
}

// The lines a drawing may take: the cursor keeps the screen's last line, so
// the drawing never scrolls its own top out of reach of cursor-up.
size_t screen_room()
{
    size_t room = screen_rows > 1 ? screen_rows - 1 : 1;
    return std::min(room, view_lines_max);
}

// What the previous drawing left below this one: cleared, cursor back.
void clear_below(size_t old_lines, size_t new_lines)
{
    if (old_lines <= new_lines)
        return;
    if (cap_ed) {
        frame_cap(cap_ed);
        return;
    }
    for (size_t i = new_lines; i < old_lines; ++i) {
        frame_cap(cap_el);
        frame_put("\n");
    }
    frame_up(old_lines - new_lines);
}

}  // namespace

int view_open()
{
    if (view_on)
        return 1;
    int status = 0;
    if (!isatty(STDOUT_FILENO) || setupterm(nullptr, STDOUT_FILENO, &status) != 0)  // 0: OK
        return 0;
    cap_cuu = string_cap("cuu");
    cap_cuu1 = string_cap("cuu1");
    cap_el = string_cap("el");
    cap_ed = string_cap("ed");
    cap_cr = string_cap("cr");
    if ((!cap_cuu && !cap_cuu1) || !cap_el || !cap_cr) {
        del_curterm(cur_term);
        return 0;
    }
    wraps_at_margin = tigetflag("am") > 0 && tigetflag("xenl") <= 0;
    read_size();
    drawn_lines = 0;
    struct sigaction winch {};
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    // A resize must not fail the station's reads and writes with EINTR.
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &former_winch);
    view_on = true;
    return 1;
}

void view_draw(const port_row *rows, size_t count, const char *footer)
{
    if (!view_on)
        return;
    size_t old_lines = drawn_lines;
    if (resized) {
        resized = 0;
        read_size();
        old_lines = reflowed_lines();
    }
    frame_up(old_lines);
    size_t room = screen_room();
    size_t footer_n = std::min(footer_lines(footer), room);
    size_t rows_room = room - footer_n;
    // Rows beyond the screen give way to one line that counts them.
    size_t shown = count <= rows_room ? count : rows_room > 0 ? rows_room - 1 : 0;
    size_t line_count = 0;
    char text[row_text_bytes];
    for (size_t i = 0; i < shown; ++i) {
        format_row(rows[i], text, sizeof text, text_cols);
        draw_line(text, strlen(text), &line_count);
    }
    if (shown < count && rows_room > 0) {
        snprintf(text, sizeof text, "+%zu more", count - shown);
        draw_line(text, strlen(text), &line_count);
    }
    draw_footer(footer, footer_n, &line_count);
    clear_below(old_lines, line_count);
    drawn_lines = line_count;
    frame_flush();
}

void view_close()
{
    if (!view_on)
        return;
    frame_flush();
    sigaction(SIGWINCH, &former_winch, nullptr);
    del_curterm(cur_term);
    view_on = false;
}

void format_row(const port_row &row, char *out, size_t out_bytes, size_t width)
{
    char percent[16] = "";  // room for any int, so that no build warns of a cut
    if (row.percent >= 0)
        snprintf(percent, sizeof percent, "%d%%", row.percent);
    // A port whose child never started (an ignored device) has no time.
    char elapsed[24] = "";
    if (row.phase && row.phase[0])
        format_elapsed(row.elapsed_ms, elapsed);
    // Columns wide enough for "1-4.2.3.1", "fallback", "read-back" and "100%",
    // so that rows line up; a longer port or label only pushes its own row.
    char text[row_text_bytes + label_bytes_max];
    snprintf(text, sizeof text, "%-10s %-*s%s%-8s %-9s %4s %8s  %s", row.port, row.label[0] ? 12 : 0,
             row.label, row.label[0] ? " " : "", row.identity ? row.identity : "",
             row.phase ? row.phase : "", percent, elapsed, row.verdict);
    copy_cut(text, strlen(text), out, out_bytes, width);
}
