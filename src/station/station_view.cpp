// The station's live view: its frame laid out as a table cut to the
// terminal, then drawn over the previous drawing with terminfo's cursor-up
// and clear-to-end-of-line.
#include "station/station_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/shown_word.h"
#include "station/station_out.h"

// Last: term.h defines capability names as macros; two of them are names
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

// The table's columns. Wide enough for "unplugged" and "999.9 s", so that
// the rows line up; the port and the label as wide as the widest shown.
constexpr size_t column_gap = 2;
constexpr size_t device_cols = 9;
constexpr size_t time_cols = 7;
constexpr size_t label_cols_max = 20;
// A label cut narrower than its header shows nothing useful: it goes.
constexpr size_t label_cols_min = 5;
// The status is never cut for a label below this: "FAILED in write at 5…"
// still says what went wrong, the summary says the rest.
constexpr size_t status_cols_min = 20;
// The time and the identity only stay while they leave the status this
// much: the verdicts the station writes itself, a refusal's line cut.
constexpr size_t status_cols_kept = 40;

// U+2026, one column: where a text was cut.
constexpr const char *ellipsis = "\u2026";
constexpr const char *unplugged_word = "unplugged";
// An ok verdict: "ok 86.1 s".
constexpr const char *ok_word = "ok ";
// A port another station holds: "busy: ...".
constexpr const char *busy_word = "busy:";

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
// the columns taken and sets *whole when nothing was cut. Controls (C0, DEL,
// and C1 as UTF-8) become a blank, bytes that are not UTF-8 a '?'.
size_t append_cut(std::string *out, const char *text, size_t width, bool *whole)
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
    *whole = i == in_len;
    return kept_cols;
}

size_t text_cols(const char *text)
{
    std::string cut;
    bool whole;
    return append_cut(&cut, text, SIZE_MAX, &whole);
}

// text cut to width columns, a cut marked with an ellipsis in its last
// column, so that nobody reads a cut verdict as the whole of it.
size_t append_fit(std::string *out, const char *text, size_t width)
{
    size_t at = out->size();
    bool whole;
    size_t cols = append_cut(out, text, width, &whole);
    if (whole || width == 0)
        return cols;
    out->resize(at);
    cols = append_cut(out, text, width - 1, &whole);
    out->append(ellipsis);
    return cols + 1;
}

// text in a cell of width columns, left- or right-aligned, then the gap.
void append_cell(std::string *out, const char *text, size_t width, bool right)
{
    std::string cut;
    size_t pad = width - append_fit(&cut, text, width);
    out->append(right ? pad : 0, ' ');
    out->append(cut);
    out->append((right ? 0 : pad) + column_gap, ' ');
}

// -------- the table --------

// What a row stands for, in the order rows keep their place on a screen too
// short for all of them: a failure is never the row that gives way.
enum class row_kind : uint8_t { failed, running, ok, unplugged, ignored, busy };
constexpr const char *kind_names[] = {"failed", "running", "ok", "unplugged", "ignored", "busy"};
constexpr size_t kinds = std::size(kind_names);

// A run ends with its device in flash identity; a row whose device is no
// longer on the bus after that has been unplugged. A failed one keeps its
// verdict until its port's next run: the unit may be set aside unread.
row_kind kind_of(const port_row &r)
{
    if (r.verdict[0] == '\0')
        return row_kind::running;
    if (r.look == verdict_look::bad)
        return row_kind::failed;
    if (r.identity == nullptr || r.identity[0] == '\0')
        return row_kind::unplugged;
    if (strncmp(r.verdict, busy_word, strlen(busy_word)) == 0)
        return row_kind::busy;
    return r.look == verdict_look::good ? row_kind::ok : row_kind::ignored;
}

// Each column's width, 0 for one dropped; the status takes what is left of width.
struct table_layout {
    size_t port = 0, label = 0, device = 0, time = 0, width = 0;
};

// From the width and the ports alone, never from what the rows say, so that
// a width keeps its columns while the statuses change. The port, the label
// (cut, then dropped) and the status stay; the time, then the identity, go
// before the status is cut below status_cols_kept.
table_layout lay_out(const station_view &v, size_t width)
{
    table_layout t;
    t.width = width;
    t.port = text_cols("PORT");
    size_t label = 0;
    for (size_t i = 0; i < v.count; ++i) {
        t.port = std::max(t.port, text_cols(v.rows[i].port));
        label = std::max(label, text_cols(shown_label(v.rows[i].label).text));
    }
    size_t used = t.port + column_gap;
    size_t free = width > used + status_cols_min + column_gap ? width - used - status_cols_min - column_gap : 0;
    label = label == 0 ? 0 : std::clamp(label, label_cols_min, label_cols_max);
    t.label = free >= label_cols_min ? std::min(label, free) : 0;
    used += t.label > 0 ? t.label + column_gap : 0;
    if (used + time_cols + column_gap + status_cols_kept <= width) {
        t.time = time_cols;
        used += time_cols + column_gap;
    }
    if (used + device_cols + column_gap + status_cols_kept <= width)
        t.device = device_cols;
    return t;
}

// The column where the status starts.
size_t status_col(const table_layout &t)
{
    return t.port + column_gap + (t.label ? t.label + column_gap : 0) + (t.device ? t.device + column_gap : 0) +
           (t.time ? t.time + column_gap : 0);
}

// The phase and percent in room columns, the phase cut (it is ASCII) before
// the percent is.
void running_status(const port_row &r, size_t room, char (&text)[verdict_bytes_max])
{
    const char *phase = r.phase ? r.phase : "";
    char percent[16];  // room for any int, so that no build warns of a cut
    snprintf(percent, sizeof percent, "%d%%", r.percent);
    size_t phase_room = room > strlen(percent) + 1 ? room - strlen(percent) - 1 : 0;
    if (r.percent < 0)
        snprintf(text, sizeof text, "%s", phase);
    else if (strlen(phase) + 1 + strlen(percent) <= room)
        snprintf(text, sizeof text, "%s %s", phase, percent);
    else if (phase_room >= 2)
        snprintf(text, sizeof text, "%.*s%s %s", static_cast<int>(phase_room - 1), phase, ellipsis, percent);
    else
        snprintf(text, sizeof text, "%s", percent);
}

struct row_cells {
    const char *port;
    label_text label;  // escaped, as a line may show it
    const char *device;
    char time[24];
    char status[verdict_bytes_max];
};

// "12.3 s" from milliseconds, in integers: no rounding up past the verdict's.
void elapsed_text(uint32_t ms, char (&text)[24])
{
    snprintf(text, sizeof text, "%u.%u s", static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000 / 100));
}

// What a row shows in each cell. One time to a row: an ok verdict's time
// goes to the time column where there is one, and is left out where it
// would be cut. A port whose run never
// started (an ignored device) has no time.
void fill_cells(const table_layout &t, const port_row &r, row_cells *c)
{
    size_t at = status_col(t);
    row_kind kind = kind_of(r);
    bool gone = r.identity == nullptr || r.identity[0] == '\0';
    c->port = r.port;
    c->label = shown_label(r.label);
    c->device = kind == row_kind::failed && gone ? unplugged_word : r.identity ? r.identity : "";
    c->time[0] = '\0';
    if (kind == row_kind::running) {
        running_status(r, t.width > at ? t.width - at : 0, c->status);
        if (r.phase && r.phase[0])
            elapsed_text(r.elapsed_ms, c->time);
    } else if (kind == row_kind::unplugged) {
        snprintf(c->status, sizeof c->status, "%s", unplugged_word);
    } else if (kind == row_kind::ok && strncmp(r.verdict, ok_word, strlen(ok_word)) == 0 &&
               (t.time > 0 || text_cols(r.verdict) > (t.width > at ? t.width - at : 0))) {
        snprintf(c->status, sizeof c->status, "%.*s", static_cast<int>(strlen(ok_word) - 1), ok_word);
        if (t.time > 0)
            snprintf(c->time, sizeof c->time, "%s", r.verdict + strlen(ok_word));
    } else {
        snprintf(c->status, sizeof c->status, "%s", r.verdict);
        if (kind == row_kind::failed && r.phase && r.phase[0])
            elapsed_text(r.elapsed_ms, c->time);
    }
}

view_line table_line(const table_layout &t, const row_cells &c, verdict_look look)
{
    view_line line;
    size_t cols = status_col(t);
    if (cols > t.width) {
        append_fit(&line.text, c.port, t.width);
        return line;
    }
    append_cell(&line.text, c.port, t.port, false);
    if (t.label > 0)
        append_cell(&line.text, c.label.text, t.label, false);
    if (t.device > 0)
        append_cell(&line.text, c.device, t.device, false);
    if (t.time > 0)
        append_cell(&line.text, c.time, t.time, true);
    size_t at = line.text.size();
    append_fit(&line.text, c.status, t.width - cols);
    if (look != verdict_look::plain && line.text.size() > at) {
        line.look = look;
        line.look_at = at;
        line.look_bytes = line.text.size() - at;
    }
    while (!line.text.empty() && line.text.back() == ' ')
        line.text.pop_back();
    return line;
}

view_line header_line(const table_layout &t)
{
    row_cells c{"PORT", {"LABEL"}, "DEVICE", "TIME", "STATUS"};
    return table_line(t, c, verdict_look::plain);
}

view_line port_line(const table_layout &t, const port_row &r)
{
    row_cells c{};
    fill_cells(t, r, &c);
    return table_line(t, c, kind_of(r) == row_kind::unplugged ? verdict_look::plain : r.look);
}

view_line text_line(const char *text, size_t width)
{
    view_line line;
    append_fit(&line.text, text, width);
    return line;
}

// "+9 ok", "+1 failed, 3 running, 5 ok": the rows a short screen folds away.
std::string folded_text(const size_t (&hidden)[kinds])
{
    std::string text = "+";
    for (size_t k = 0; k < kinds; ++k) {
        if (hidden[k] == 0)
            continue;
        text += (text.size() > 1 ? ", " : "") + std::to_string(hidden[k]) + " " + kind_names[k];
    }
    return text;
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
        if (v.busy > 0)
            snprintf(text + strlen(text), sizeof text - strlen(text), ", %u busy", v.busy);
        lines.emplace_back(text);
    }
    if (v.notice)
        lines.emplace_back(v.notice);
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
    // NOLINTNEXTLINE(performance-no-int-to-ptr): terminfo's own value, compared and never followed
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
    // Port order while every row fits; else the failures first, then the
    // runs going on, then what is left in port order.
    size_t order[station_ports_max];
    for (size_t i = 0; i < v.count; ++i)
        order[i] = i;
    if (shown < v.count)
        std::stable_sort(order, order + v.count, [&](size_t a, size_t b) {
            return std::min(kind_of(v.rows[a]), row_kind::ok) < std::min(kind_of(v.rows[b]), row_kind::ok);
        });
    table_layout t = lay_out(v, width);
    std::vector<view_line> frame;
    if (header)
        frame.push_back(header_line(t));
    for (size_t i = 0; i < shown; ++i)
        frame.push_back(port_line(t, v.rows[order[i]]));
    if (shown < v.count && rows_room > 0) {
        size_t hidden[kinds] = {};
        for (size_t i = shown; i < v.count; ++i)
            hidden[static_cast<size_t>(kind_of(v.rows[order[i]]))]++;
        frame.push_back(text_line(folded_text(hidden).c_str(), width));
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
    out_frame(bytes.data(), bytes.size());
}

void view_close(station_view *v)
{
    if (!v->on)
        return;
    sigaction(SIGWINCH, &v->former_winch, nullptr);
    del_curterm(cur_term);
    v->on = false;
}
