// The station's live view: its frame laid out as a table cut to the
// terminal, then drawn over the previous drawing with terminfo's cursor-up
// and clear-to-end-of-line.
#include "station/station_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/shown_word.h"
#include "common/write_whole.h"

// Last: term.h defines capability names as macros; two of them are words
// this file uses for the size.
#include <term.h>
#undef columns
#undef lines

namespace {

// The one thing a signal handler may touch: the view reads it at its next drawing.
volatile sig_atomic_t resized = 0;

// When the terminal reports no size at all.
constexpr size_t fallback_cols = 80;
constexpr size_t fallback_lines = 24;

// The table's columns. Wide enough for "fallback" and "999.9 s", so that the
// rows line up; the port and the label as wide as the widest shown.
constexpr size_t column_gap = 2;
constexpr size_t device_cols = 8;
constexpr size_t time_cols = 7;
constexpr size_t label_cols_max = 20;
// A label cut narrower than its header tells nobody anything: it goes.
constexpr size_t label_cols_min = 5;
// The status kept in view before any other column: the longest verdict the
// station words itself, "FAILED in read-back at 100%: device left in an
// unknown state". A longer one (a refusal's line) takes what is left.
constexpr size_t status_cols_kept = 60;

constexpr int colour_green = 2;  // terminfo's COLOR_GREEN
constexpr int colour_red = 1;

void on_winch(int)
{
    resized = 1;
}

// -------- text cut to columns --------

// How many bytes the UTF-8 sequence at s takes (0: not UTF-8), and a bound on
// the columns it shows in: 2 for anything beyond two bytes, where the wide
// characters are, so that a cut row never wraps.
size_t utf8_sequence(const unsigned char *s, size_t left, size_t *cols)
{
    size_t n = utf8_sequence_bytes(s, left);
    *cols = n == 2 ? 1 : 2;
    return n;
}

// Appends text to out, cut to width columns, without trailing blanks; returns
// the columns taken. Controls (C0, DEL, and C1 as UTF-8) become a blank,
// bytes that are not UTF-8 a '?'.
size_t append_cut(std::string *out, const char *text, size_t width)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t in_len = strlen(text), start = out->size();
    size_t i = 0, cols = 0, kept = start, kept_cols = 0;
    while (i < in_len) {
        size_t glyph_cols = 1;
        size_t n = s[i] < 0x80 ? 1 : utf8_sequence(s + i, in_len - i, &glyph_cols);
        bool control = s[i] < 0x20 || s[i] == 0x7F || (s[i] == 0xC2 && n == 2 && s[i + 1] < 0xA0);
        if (cols + glyph_cols > width)
            break;
        if (n == 0)
            out->push_back('?');
        else if (control)
            out->push_back(' ');
        else
            out->append(text + i, n);
        cols += glyph_cols;
        if (out->back() != ' ') {
            kept = out->size();
            kept_cols = cols;
        }
        i += n == 0 ? 1 : n;
    }
    out->resize(kept);
    return kept_cols;
}

size_t text_cols(const char *text)
{
    std::string cut;
    return append_cut(&cut, text, SIZE_MAX);
}

// text in a cell of width columns, left- or right-aligned, then the gap.
void append_cell(std::string *out, const char *text, size_t width, bool right)
{
    std::string cut;
    size_t pad = width - append_cut(&cut, text, width);
    out->append(right ? pad : 0, ' ');
    out->append(cut);
    out->append((right ? 0 : pad) + column_gap, ' ');
}

// -------- the table --------

// The status a row shows in room columns: its verdict once it has one, else
// its phase and percent, the phase cut (it is ASCII) before the percent is.
void row_status(const port_row &r, size_t room, char (&text)[verdict_bytes_max])
{
    const char *phase = r.phase ? r.phase : "";
    char percent[16];  // room for any int, so that no build warns of a cut
    snprintf(percent, sizeof percent, "%d%%", r.percent);
    size_t phase_room = room > strlen(percent) + 1 ? room - strlen(percent) - 1 : 0;
    if (r.verdict[0] != '\0')
        snprintf(text, sizeof text, "%s", r.verdict);
    else if (r.percent >= 0 && phase_room > 0)
        snprintf(text, sizeof text, "%.*s %s", static_cast<int>(std::min(phase_room, sizeof text)), phase, percent);
    else if (r.percent >= 0)
        snprintf(text, sizeof text, "%s", percent);
    else
        snprintf(text, sizeof text, "%s", phase);
}

// "12.3 s" from milliseconds, in integers: no rounding up past the verdict's;
// "" for a port whose run never started (an ignored device).
void row_time(const port_row &r, char (&text)[24])
{
    text[0] = '\0';
    if (r.phase && r.phase[0])
        snprintf(text, sizeof text, "%u.%u s", static_cast<unsigned>(r.elapsed_ms / 1000),
                 static_cast<unsigned>(r.elapsed_ms % 1000 / 100));
}

// Each column's width, 0 for one dropped; the status takes what is left of width.
struct table_layout {
    size_t port = 0, label = 0, device = 0, time = 0, width = 0;
};

// The port and the status first, then the time, then the identity; the
// label gets the columns still free, cut, or goes.
table_layout lay_out(const station_view &v, size_t width)
{
    table_layout t;
    t.width = width;
    t.port = text_cols("PORT");
    size_t label = 0, status = 0;
    for (size_t i = 0; i < v.count; ++i) {
        char text[verdict_bytes_max];
        row_status(v.rows[i], SIZE_MAX, text);
        t.port = std::max(t.port, text_cols(v.rows[i].port));
        label = std::max(label, text_cols(shown_label(v.rows[i].label).text));
        status = std::max(status, text_cols(text));
    }
    size_t used = t.port + column_gap + std::min(status, status_cols_kept);
    if (used + column_gap + time_cols <= width) {
        t.time = time_cols;
        used += column_gap + time_cols;
    }
    if (used + column_gap + device_cols <= width) {
        t.device = device_cols;
        used += column_gap + device_cols;
    }
    label = label == 0 ? 0 : std::clamp(label, label_cols_min, label_cols_max);
    size_t free = width > used + column_gap ? width - used - column_gap : 0;
    t.label = free >= label_cols_min ? std::min(label, free) : 0;
    return t;
}

struct row_cells {
    const char *port, *label, *device, *time, *status;
};

// The column where the status starts.
size_t status_col(const table_layout &t)
{
    return t.port + column_gap + (t.label ? t.label + column_gap : 0) + (t.device ? t.device + column_gap : 0) +
           (t.time ? t.time + column_gap : 0);
}

view_line table_line(const table_layout &t, const row_cells &c, verdict_look look)
{
    view_line line;
    size_t cols = status_col(t);
    if (cols > t.width) {
        append_cut(&line.text, c.port, t.width);
        return line;
    }
    append_cell(&line.text, c.port, t.port, false);
    if (t.label > 0)
        append_cell(&line.text, c.label, t.label, false);
    if (t.device > 0)
        append_cell(&line.text, c.device, t.device, false);
    if (t.time > 0)
        append_cell(&line.text, c.time, t.time, true);
    size_t at = line.text.size();
    append_cut(&line.text, c.status, t.width - cols);
    if (look != verdict_look::plain && line.text.size() > at) {
        line.look = look;
        line.look_at = at;
        line.look_bytes = line.text.size() - at;
    }
    while (!line.text.empty() && line.text.back() == ' ')
        line.text.pop_back();
    return line;
}

view_line port_line(const table_layout &t, const port_row &r)
{
    char status[verdict_bytes_max], time[24];
    size_t at = status_col(t);
    row_status(r, t.width > at ? t.width - at : 0, status);
    row_time(r, time);
    return table_line(t, {r.port, shown_label(r.label).text, r.identity ? r.identity : "", time, status}, r.look);
}

view_line text_line(const char *text, size_t width)
{
    view_line line;
    append_cut(&line.text, text, width);
    return line;
}

// "waiting for devices on 1-4.1, 1-4.2", or "... on any port".
std::string waiting_text(const port_set &ports)
{
    std::string text = "waiting for devices on ";
    if (ports.every)
        return text + "any port";
    for (size_t i = 0; i < ports.count; ++i) {
        char port[port_text_bytes];
        format_port(ports.ports[i], port);
        text += (i > 0 ? ", " : "") + std::string(port);
    }
    return text;
}

// The lines below the rows, those that give way first last.
std::vector<std::string> bottom_lines(const station_view &v)
{
    std::vector<std::string> lines;
    if (v.totals && v.count > 0) {
        char text[80];
        snprintf(text, sizeof text, "%u updated, %u failed, %u running", v.updated, v.failed, v.running);
        lines.emplace_back(text);
    }
    if (v.waiting)
        lines.push_back(waiting_text(*v.waiting));
    return lines;
}

// -------- the bytes for the terminal --------

// tputs hands each byte to a function without a context: the frame being built.
std::string *bytes_out = nullptr;

int put_byte(int c)
{
    bytes_out->push_back(static_cast<char>(c));
    return c;
}

void put_cap(const char *cap)
{
    if (cap)
        tputs(cap, 1, put_byte);
}

// Prefers cuu: screen's cuu1 is reverse index, which scrolls at the top.
void put_up(const view_terminal &t, size_t n)
{
    if (n == 0)
        return;
    if (t.cuu) {
        put_cap(tiparm(t.cuu, static_cast<int>(n)));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        put_cap(t.cuu1);
}

void put_line(const view_terminal &t, const view_line &line)
{
    bool marked = line.look != verdict_look::plain && line.look_bytes > 0 && (t.bold || t.setaf);
    put_cap(t.cr);
    if (!marked) {
        bytes_out->append(line.text);
    } else {
        bytes_out->append(line.text, 0, line.look_at);
        put_cap(t.bold);
        if (t.setaf)
            put_cap(tiparm(t.setaf, line.look == verdict_look::good ? colour_green : colour_red));
        bytes_out->append(line.text, line.look_at, line.look_bytes);
        put_cap(t.sgr0);
        bytes_out->append(line.text, line.look_at + line.look_bytes);
    }
    put_cap(t.el);
    bytes_out->push_back('\n');
}

// What the previous drawing left below this one: cleared, cursor back.
void clear_below(const view_terminal &t, size_t old_lines, size_t new_lines)
{
    if (old_lines <= new_lines)
        return;
    if (t.ed) {
        put_cap(t.ed);
        return;
    }
    for (size_t i = new_lines; i < old_lines; ++i) {
        put_cap(t.el);
        bytes_out->push_back('\n');
    }
    put_up(t, old_lines - new_lines);
}

// -------- the terminal --------

const char *string_cap(const char *name)
{
    char *cap = tigetstr(name);
    // (char *)-1: not a string capability; nullptr: this terminal lacks it.
    return cap == reinterpret_cast<char *>(-1) ? nullptr : cap;
}

size_t size_or(int value, size_t fallback)
{
    return value > 0 ? static_cast<size_t>(value) : fallback;
}

// The size as the terminal has it now (it changes under SIGWINCH), else as
// terminfo describes the type.
void read_size(view_terminal *t)
{
    winsize ws{};
    bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
    t->cols = known && ws.ws_col > 0 ? ws.ws_col : size_or(tigetnum("cols"), fallback_cols);
    t->lines = known && ws.ws_row > 0 ? ws.ws_row : size_or(tigetnum("lines"), fallback_lines);
}

// Colour and bold unless the user asked for none (no-color.org: NO_COLOR set
// and not empty), and only where they can be turned off again.
void read_looks(view_terminal *t)
{
    const char *no_colour = getenv("NO_COLOR");
    t->sgr0 = string_cap("sgr0");
    if ((no_colour && no_colour[0]) || !t->sgr0)
        return;
    t->bold = string_cap("bold");
    t->setaf = string_cap("setaf");
}

}  // namespace

label_text shown_label(const char *label)
{
    label_text t;
    shown_into(label, t.text, sizeof t.text);
    return t;
}

std::vector<view_line> view_frame(const station_view &v, size_t cols, size_t lines)
{
    size_t width = cols > 0 ? cols - 1 : 0;
    // The cursor keeps the screen's last line, so that the drawing never
    // scrolls its own top out of reach of cursor-up.
    size_t room = std::min(lines > 1 ? lines - 1 : 1, view_lines_max);
    std::vector<std::string> bottom = bottom_lines(v);
    bool header = v.count > 0 && 1 + v.count + bottom.size() <= room;
    // Rows beyond the screen give way to one line that counts them, and the
    // lines below them to at least a row and that count.
    while (!bottom.empty() && v.count + bottom.size() > room && room < bottom.size() + 2)
        bottom.pop_back();
    size_t rows_room = room - std::min(room, bottom.size());
    size_t shown = v.count <= rows_room ? v.count : rows_room > 0 ? rows_room - 1 : 0;
    table_layout t = lay_out(v, width);
    std::vector<view_line> frame;
    if (header)
        frame.push_back(table_line(t, {"PORT", "LABEL", "DEVICE", "TIME", "STATUS"}, verdict_look::plain));
    for (size_t i = 0; i < shown; ++i)
        frame.push_back(port_line(t, v.rows[i]));
    if (shown < v.count && rows_room > 0) {
        char more[40];
        snprintf(more, sizeof more, "+%zu more", v.count - shown);
        frame.push_back(text_line(more, width));
    }
    for (const std::string &line : bottom)
        frame.push_back(text_line(line.c_str(), width));
    return frame;
}

std::string view_bytes(const view_terminal &t, view_screen *drawn, const std::vector<view_line> &frame, bool resized)
{
    std::string out;
    bytes_out = &out;
    size_t old_lines = drawn->lines;
    if (resized && t.home && t.ed) {
        put_cap(t.home);
        put_cap(t.ed);
        old_lines = 0;
    } else {
        put_up(t, old_lines);
    }
    for (const view_line &line : frame)
        put_line(t, line);
    clear_below(t, old_lines, frame.size());
    drawn->lines = frame.size();
    bytes_out = nullptr;
    return out;
}

int view_open(station_view *v)
{
    if (v->on)
        return 1;
    int status = 0;
    if (!isatty(STDOUT_FILENO) || setupterm(nullptr, STDOUT_FILENO, &status) != 0)  // 0: OK
        return 0;
    view_terminal &t = v->term;
    t = view_terminal{};
    t.cuu = string_cap("cuu");
    t.cuu1 = string_cap("cuu1");
    t.cr = string_cap("cr");
    t.el = string_cap("el");
    t.ed = string_cap("ed");
    t.home = string_cap("home");
    if ((!t.cuu && !t.cuu1) || !t.el || !t.cr) {
        del_curterm(cur_term);
        return 0;
    }
    read_looks(&t);
    read_size(&t);
    v->drawn = view_screen{};
    resized = 0;
    struct sigaction winch {};
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    // A resize must not fail the station's reads and writes with EINTR.
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &v->former_winch);
    v->on = true;
    return 1;
}

void view_draw(station_view *v)
{
    if (!v->on)
        return;
    bool new_size = resized != 0;
    if (new_size) {
        resized = 0;
        read_size(&v->term);
    }
    std::string bytes = view_bytes(v->term, &v->drawn, view_frame(*v, v->term.cols, v->term.lines), new_size);
    // A terminal that takes nothing more: the view cannot say so anywhere.
    write_whole(STDOUT_FILENO, bytes.data(), bytes.size());
}

void view_close(station_view *v)
{
    if (!v->on)
        return;
    sigaction(SIGWINCH, &v->former_winch, nullptr);
    del_curterm(cur_term);
    v->on = false;
}
