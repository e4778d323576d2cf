// The station's view without a terminal: its frames (the state and the size
// in, the exact lines out) and the bytes that draw a frame over the last.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "station/port_set.h"
#include "station/station_view.h"

namespace {

// One port's row as the tables below spell it. The tables fill these fields by position, so their
// order matters. The strings are literals, which last as long as the program.
struct row_words {
    const char *port, *label, *identity, *phase;
    // An empty verdict leaves the status to the phase and percent. A percent of -1 means there is
    // none to show: "boot" stands alone, while a percent of 0 is shown, as in "erase 0%".
    int percent;
    uint32_t elapsed_ms;
    const char *verdict;
    verdict_look look;
};

// The tables fill this by position as well. The last two fields have defaults, so a state that has
// no busy port and no notice can end at waiting.
struct view_state {
    std::vector<row_words> rows;
    unsigned updated, failed, running;
    // False leaves the totals line out of the frame; the counts themselves stay as they are.
    bool totals;
    const char *waiting;  // --ports, "" for any port, or null: not waiting
    unsigned busy = 0;
    const char *notice = nullptr;
};

// Builds the view that view_frame takes. The view may keep a pointer to *ports, so the caller's
// port_set must outlive it. The rows of s have to fit in the view's own rows, as they are written
// there without a check.
std::unique_ptr<station_view> make_view(const view_state &s, port_set *ports)
{
    auto v = std::make_unique<station_view>();
    for (const row_words &w : s.rows) {
        port_row &r = v->rows[v->count++];
        // Puts back the default of whatever field row_words does not carry.
        r = port_row{};
        snprintf(r.port, sizeof r.port, "%s", w.port);
        snprintf(r.label, sizeof r.label, "%s", w.label);
        // Identity and phase are kept as pointers, unlike the port, label and verdict, which are
        // copied into the row's own arrays and cut at their size.
        r.identity = w.identity;
        r.phase = w.phase;
        r.percent = w.percent;
        r.elapsed_ms = w.elapsed_ms;
        snprintf(r.verdict, sizeof r.verdict, "%s", w.verdict);
        r.look = w.look;
    }
    v->updated = s.updated;
    v->failed = s.failed;
    v->running = s.running;
    v->totals = s.totals;
    v->busy = s.busy;
    v->notice = s.notice;
    // Null leaves the view's waiting as it was made. An empty string reaches parse_port_set as
    // null and gives "any port"; "1-4.1,1-4.2" gives those two ports.
    if (s.waiting) {
        // An EXPECT, since an ASSERT returns without a value and would not compile in a function
        // that returns one.
        EXPECT_EQ(parse_port_set(s.waiting[0] ? s.waiting : nullptr, ports), 0);
        v->waiting = ports;
    }
    return v;
}

// Plain is also the look of a row that ended with neither ok nor FAILED, such as "ignored" or
// "busy".
constexpr verdict_look plain = verdict_look::plain;
constexpr verdict_look good = verdict_look::good;
constexpr verdict_look bad = verdict_look::bad;

// Three rows under way. 12345 ms is shown as "12.3 s" and 400 ms as "0.4 s". The third row has no
// label and no percent, so that the blanks in the columns are tested too.
const view_state running = {{{"1-1", "slot-1", "flash", "write", 40, 12345, "", plain},
                             {"1-4.2", "slot-2", "flash", "read-back", 42, 50000, "", plain},
                             {"2-1.3.4", "", "boot", "boot", -1, 400, "", plain}},
                            0, 0, 3, true, nullptr};

// 52 characters, so that it fits at 120 columns and is cut at 80, 60 and 40. The marking test
// looks for the same text in the frame.
const char *const timed_out = "FAILED: write timed out at 0x0001f000, after 3 tries";

// The ok row has its time twice, as 86100 ms and in the verdict, so the frame has to show it just
// once. The ignored row counts in none of the three totals.
const view_state ended = {{{"1-1", "slot-1", "flash", "read-back", -1, 86100, "ok 86.1 s", good},
                           {"1-4.2", "slot-2", "flash", "write", 52, 7000, timed_out, bad},
                           {"3-2", "", "flash", "", -1, 0, "ignored", plain}},
                          1, 1, 0, true, nullptr};

const char *const left_unknown = "FAILED in write at 5%: device left in an unknown state";

// Six units, more than five lines hold: a failure among them, a run going on.
const view_state bench = {{{"1-1", "bay-1", "flash", "read-back", -1, 30000, "ok 30.0 s", good},
                           {"1-2", "bay-2", "flash", "read-back", -1, 30100, "ok 30.1 s", good},
                           {"1-3", "bay-3", "flash", "write", 5, 9900, left_unknown, bad},
                           {"1-4", "bay-4", "flash", "write", 60, 4000, "", plain},
                           {"1-5", "bay-5", "flash", "read-back", -1, 30200, "ok 30.2 s", good},
                           {"1-6", "bay-6", "flash", "read-back", -1, 30300, "ok 30.3 s", good}},
                          1, 1, 1, true, nullptr};

// Units gone from the bus: after an ok, after a failure, mid-run (between
// the boot and the flash identity), and an ignored one.
const view_state unplugged = {{{"1-1", "bay-1", "", "read-back", -1, 30000, "ok 30.0 s", good},
                               {"1-2", "bay-2", "", "erase", 10, 7000, "FAILED: no reply to erase", bad},
                               {"1-3", "bay-3", "", "boot", -1, 900, "", plain},
                               {"1-4", "", "", "", -1, 0, "ignored", plain}},
                              1, 1, 1, true, nullptr};

// Takes the state by value, so the shared constant it is called with stays as it is for the other
// cases.
view_state without_totals(view_state s)
{
    s.totals = false;
    return s;
}

// An empty string here means any port, as in view_state. Just the pointer is kept, so the text
// must outlive the state.
view_state waiting_on(view_state s, const char *ports)
{
    s.waiting = ports;
    return s;
}

// The columns a line takes: every character here is one column wide, but
// the wide one of the labels' case, whose three bytes count as two.
size_t shown_cols(const std::string &text)
{
    // Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx. The
    // cut mark "…" has three bytes and counts as one column, and so does the two-byte letter in
    // "Platz-ä".
    size_t cols = 0;
    for (unsigned char c : text)
        cols += (c & 0xC0) != 0x80 ? 1 : 0;
    // The wide character has counted once by its first byte, and this adds its second column. It
    // is added once for the whole text, so it holds for a line with at most one such character.
    return cols + (text.find("\xe6\xa7\xbd") != std::string::npos ? 1 : 0);
}

// A terminal's size and the exact frame expected on it. The frame may take at most one line less
// than the height: every line is drawn with a newline after it, so a frame of full height would
// scroll the screen.
struct frame_case {
    const char *what;
    view_state state;
    size_t cols, lines;
    std::vector<std::string> frame;
};

// The narrow cases follow from the columns left. At 15 columns a line has 14. The ended ports take
// 5 and a gap of 2, which leaves 7: "FAILED…" just fits, and "ok 86.1 s" with its 9 shrinks to
// "ok". Mid-run the longest port takes 7 and the gap 2, which leaves 5, too few for "write 40%"
// but enough for "40%".
TEST(ViewFrame, TheTableAtEachWidthAndHeight)
{
    // How rows fold: bench at a height of 5 has four lines, for the failure, the run, "+4 ok" and
    // the totals. At a height of 4 the run joins the count as "+1 running, 4 ok". Three running
    // rows at a height of 3 have two lines, and there the totals give way as well.
    const frame_case cases[] = {
        {"mid-run: a header, the phase and percent (the read-back's too), the totals",
         running, 120, 30,
         {"PORT     LABEL   DEVICE        TIME  STATUS",
          "1-1      slot-1  flash       12.3 s  write 40%",
          "1-4.2    slot-2  flash       50.0 s  read-back 42%",
          "2-1.3.4          boot         0.4 s  boot",
          "0 updated, 0 failed, 3 running"}},
        {"ended: each verdict in place of the phase, an ok's time once; ignored has no time",
         ended, 120, 30,
         {"PORT   LABEL   DEVICE        TIME  STATUS",
          "1-1    slot-1  flash       86.1 s  ok",
          "1-4.2  slot-2  flash        7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash               ignored",
          "1 updated, 1 failed, 0 running"}},
        {"a port another station holds: its row, and the totals count it busy",
         {{{"1-1", "slot-1", "flash", "read-back", -1, 86100, "ok 86.1 s", good},
           {"1-2", "", "flash", "", -1, 0, "busy: another zimflash holds the port", plain}},
          1, 0, 0, true, nullptr, 1},
         120, 30,
         {"PORT  LABEL   DEVICE        TIME  STATUS",
          "1-1   slot-1  flash       86.1 s  ok",
          "1-2           flash               busy: another zimflash holds the port",
          "1 updated, 0 failed, 0 running, 1 busy"}},
        {"the station's notice of a changed image, below the totals",
         {ended.rows, 1, 1, 0, true, nullptr, 0, "File fw.bin changed after the station checked it"}, 120, 30,
         {"PORT   LABEL   DEVICE        TIME  STATUS",
          "1-1    slot-1  flash       86.1 s  ok",
          "1-4.2  slot-2  flash        7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash               ignored",
          "1 updated, 1 failed, 0 running",
          "File fw.bin changed after the station checked it"}},
        {"the last drawing leaves the totals to the summary", without_totals(ended), 120, 30,
         {"PORT   LABEL   DEVICE        TIME  STATUS",
          "1-1    slot-1  flash       86.1 s  ok",
          "1-4.2  slot-2  flash        7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash               ignored"}},
        {"80 columns: the verdict cut, with a mark, before the label", ended, 80, 30,
         {"PORT   LABEL   DEVICE        TIME  STATUS",
          "1-1    slot-1  flash       86.1 s  ok",
          "1-4.2  slot-2  flash        7.0 s  FAILED: write timed out at 0x0001f000, afte…",
          "3-2            flash               ignored",
          "1 updated, 1 failed, 0 running"}},
        {"60 columns: the identity and the time go; an ok verdict keeps its time", ended, 60, 30,
         {"PORT   LABEL   STATUS",
          "1-1    slot-1  ok 86.1 s",
          "1-4.2  slot-2  FAILED: write timed out at 0x0001f000, afte…",
          "3-2            ignored",
          "1 updated, 1 failed, 0 running"}},
        {"40 columns: the port, the label and the status stay", ended, 40, 30,
         {"PORT   LABEL   STATUS",
          "1-1    slot-1  ok 86.1 s",
          "1-4.2  slot-2  FAILED: write timed out…",
          "3-2            ignored",
          "1 updated, 1 failed, 0 running"}},
        {"40 columns mid-run", running, 40, 30,
         {"PORT     LABEL   STATUS",
          "1-1      slot-1  write 40%",
          "1-4.2    slot-2  read-back 42%",
          "2-1.3.4          boot",
          "0 updated, 0 failed, 3 running"}},
        {"a label cut to the room the status keeps", running, 37, 30,
         {"PORT     LABEL  STATUS",
          "1-1      slot…  write 40%",
          "1-4.2    slot…  read-back 42%",
          "2-1.3.4         boot",
          "0 updated, 0 failed, 3 running"}},
        {"15 columns: nothing left to drop, the status is cut; an ok too short for its time",
         ended, 15, 30,
         {"PORT   STATUS", "1-1    ok", "1-4.2  FAILED…", "3-2    ignored", "1 updated, 1…"}},
        {"3 columns: the port cut", ended, 3, 30, {"P…", "1…", "1…", "3…", "1…"}},
        {"15 columns mid-run: the percent alone, the phase too long to cut", running, 15, 30,
         {"PORT     STAT…", "1-1      40%", "1-4.2    42%", "2-1.3.4  boot", "0 updated, 0…"}},
        {"three rows, two lines: a row and the count of the rest", running, 120, 3,
         {"1-1      slot-1  flash       12.3 s  write 40%", "+2 running"}},
        {"five lines: the header gives way first", running, 120, 5,
         {"1-1      slot-1  flash       12.3 s  write 40%",
          "1-4.2    slot-2  flash       50.0 s  read-back 42%",
          "2-1.3.4          boot         0.4 s  boot",
          "0 updated, 0 failed, 3 running"}},
        {"rows beyond the height: the failure first, then the run, the rest folded", bench, 120, 5,
         {"1-3   bay-3  flash        9.9 s  FAILED in write at 5%: device left in an unknown state",
          "1-4   bay-4  flash        4.0 s  write 60%",
          "+4 ok",
          "1 updated, 1 failed, 1 running"}},
        {"rows beyond the height: no row but a failure, the rest counted by kind", bench, 120, 4,
         {"1-3   bay-3  flash        9.9 s  FAILED in write at 5%: device left in an unknown state",
          "+1 running, 4 ok",
          "1 updated, 1 failed, 1 running"}},
        {"units unplugged: said where no failure is hidden; a run between identities is no unplug",
         unplugged, 120, 30,
         {"PORT  LABEL  DEVICE        TIME  STATUS",
          "1-1   bay-1                      unplugged",
          "1-2   bay-2  unplugged    7.0 s  FAILED: no reply to erase",
          "1-3   bay-3               0.9 s  boot",
          "1-4                              unplugged",
          "1 updated, 1 failed, 1 running"}},
        {"--watch, nothing yet", {{}, 0, 0, 0, true, ""}, 120, 30, {"waiting for devices on any port"}},
        {"--watch on the ports of --ports", {{}, 0, 0, 0, true, "1-4.1,1-4.2"}, 120, 30,
         {"waiting for devices on 1-4.1, 1-4.2"}},
        {"--watch after its runs: the totals, then what it waits for", waiting_on(ended, ""), 120, 30,
         {"PORT   LABEL   DEVICE        TIME  STATUS",
          "1-1    slot-1  flash       86.1 s  ok",
          "1-4.2  slot-2  flash        7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash               ignored",
          "1 updated, 1 failed, 0 running",
          "waiting for devices on any port"}},
        {"labels cut to 20 columns, a wide character never split, bytes not UTF-8 and C1 controls escaped",
         {{{"1-1", "rack-b-shelf-4-left-bay-with-a-long-label", "flash", "erase", 0, 0, "", plain},
           {"1-2", "Platz-\xc3\xa4", "fallback", "check", -1, 0, "", plain},
           {"1-3", "1234567890123456789\xe6\xa7\xbd", "flash", "wait", -1, 0, "", plain},
           {"1-4", "\xff\xe6\xa7\xc2\x9b", "", "", -1, 0, "", plain}},
          0, 0, 4, false, nullptr},
         120, 30,
         {"PORT  LABEL                 DEVICE        TIME  STATUS",
          "1-1   rack-b-shelf-4-left…  flash        0.0 s  erase 0%",
          "1-2   Platz-\xc3\xa4               fallback     0.0 s  check",
          "1-3   1234567890123456789…  flash        0.0 s  wait",
          "1-4   \\xFF\\xE6\\xA7\\xC2\\x9B"}},
        {"a child's \\r and escape in a verdict are blanks",
         {{{"1-1", "", "flash", "write", 52, 7000, "FAILED: \rwrite addr [52%]\x1b[K", bad}}, 0, 1, 0, true, nullptr},
         120, 30,
         {"PORT  DEVICE        TIME  STATUS", "1-1   flash        7.0 s  FAILED:  write addr [52%] [K",
          "0 updated, 1 failed, 0 running"}},
    };
    for (const frame_case &c : cases) {
        // Declared before the view, so that it is destroyed after the view that may point to it.
        port_set ports;
        std::unique_ptr<station_view> v = make_view(c.state, &ports);
        std::vector<std::string> got;
        for (const view_line &l : view_frame(*v, c.cols, c.lines)) {
            // Strictly less: the last column stays free. At 80 columns the status starts after 35,
            // and the cut verdict takes 44 with its mark, 79 in all.
            EXPECT_LT(shown_cols(l.text), c.cols > 0 ? c.cols : 1) << c.what << ": " << l.text;
            got.push_back(l.text);
        }
        // Compares whole frames, so a line too many or too few fails as well as a wrong one. An
        // EXPECT lets the remaining cases still run.
        EXPECT_EQ(got, c.frame) << c.what;
    }
}

// A width keeps its columns while the rows go from their first phase to
// their verdicts: the header, and where each row's status starts, stay.
TEST(ViewFrame, AWidthKeepsItsColumnsWhateverTheRowsSay)
{
    // Three moments of the same three ports: all waiting, under way, and two of them ended. Ports
    // and labels stay the same, since their widths may rightly move the columns.
    view_state at_start = running;
    view_state at_end = running;
    for (row_words &r : at_start.rows)
        r = {r.port, r.label, "boot", "wait", -1, 0, "", plain};
    // The totals still say three running, which does no harm here: just the headers are compared.
    at_end.rows[0].verdict = "ok 86.1 s";
    at_end.rows[0].look = good;
    // Much longer than the "read-back 42%" it replaces, so a column that took its width from the
    // status text would move.
    at_end.rows[1].verdict = "FAILED in read-back at 100%: device left in an unknown state";
    at_end.rows[1].look = bad;
    // Widths on both sides of the step at which the ended table drops its device and time: it has
    // them at 80 and 120, and not at 60 or 40.
    for (size_t cols : {30, 40, 60, 80, 120}) {
        port_set ports;
        std::vector<std::string> headers;
        for (const view_state *s : std::vector<const view_state *>{&at_start, &running, &at_end}) {
            std::unique_ptr<station_view> v = make_view(*s, &ports);
            // The first line is the header just because 30 lines hold the whole table, here five
            // lines. On a lower terminal the header is the first to go.
            headers.push_back(view_frame(*v, cols, 30).front().text);
        }
        EXPECT_EQ(headers[0], headers[1]) << cols << " columns";
        EXPECT_EQ(headers[0], headers[2]) << cols << " columns";
    }
}

// The verdict's bytes, and only they, are marked for colour.
TEST(ViewFrame, TheVerdictIsMarkedWhereItStands)
{
    // The ended state waits for no ports, so this stays unused; make_view still asks for one.
    port_set ports;
    std::unique_ptr<station_view> v = make_view(ended, &ports);
    struct mark { verdict_look look; std::string marked; };
    // One mark for each line in order: the header, three rows and the totals. An empty text
    // expects a mark of no bytes, as on the ignored row.
    const struct { size_t cols; std::vector<mark> lines; } cases[] = {
        {120, {{plain, ""}, {good, "ok"}, {bad, timed_out}, {plain, ""}, {plain, ""}}},
        {40, {{plain, ""}, {good, "ok 86.1 s"}, {bad, "FAILED: write timed out…"}, {plain, ""}, {plain, ""}}},
    };
    for (const auto &c : cases) {
        std::vector<view_line> frame = view_frame(*v, c.cols, 30);
        // An ASSERT, because the loop below indexes c.lines by the frame's size and would read
        // past its end.
        ASSERT_EQ(frame.size(), c.lines.size());
        for (size_t i = 0; i < frame.size(); ++i) {
            EXPECT_EQ(frame[i].look, c.lines[i].look) << frame[i].text;
            // Offset and length are in bytes, not columns: "FAILED: write timed out…" takes 24
            // columns but 26 bytes, as its mark has three.
            EXPECT_EQ(frame[i].text.substr(frame[i].look_at, frame[i].look_bytes), c.lines[i].marked) << frame[i].text;
        }
    }
}

// An xterm's capabilities, as terminfo spells them.
view_terminal xterm()
{
    view_terminal t;
    // The parameter goes in where %p1%d stands: 2 lines up become "\x1b[2A".
    t.cuu = "\x1b[%p1%dA";
    t.cuu1 = "\x1b[A";
    t.cr = "\r";
    t.el = "\x1b[K";
    t.ed = "\x1b[J";
    t.home = "\x1b[H";
    t.bold = "\x1b[1m";
    // Takes the colour's number: 2 for green gives "\x1b[32m", 1 for red gives "\x1b[31m".
    t.setaf = "\x1b[3%p1%dm";
    t.sgr0 = "\x1b[m";
    return t;
}

// The member pointer names the capability to take away. Null is how a view_terminal says that the
// terminal lacks it.
view_terminal without(view_terminal t, const char *view_terminal::*cap)
{
    t.*cap = nullptr;
    return t;
}

// Leaves sgr0 in place: the expected bytes show that it is not sent when no look was begun.
view_terminal without_looks(view_terminal t)
{
    t.bold = t.setaf = nullptr;
    return t;
}

// A line with nothing marked, for the cases about cursor movement and clearing.
view_line line(const char *text) { return view_line{text, verdict_look::plain, 0, 0}; }

// The mark starts at byte 5, after "1-1" and two blanks, and "ok 1.0 s" is 8 bytes long. In the
// next line "FAILED: no reply" is 16.
const view_line ok_line{"1-1  ok 1.0 s", verdict_look::good, 5, 8};
const view_line failed_line{"1-2  FAILED: no reply", verdict_look::bad, 5, 16};

struct bytes_case {
    const char *what;
    view_terminal term;
    // Lines the last drawing took, with the cursor just below them; 0 when nothing has been drawn
    // yet.
    size_t drawn_before;
    bool resized;
    std::vector<view_line> frame;
    std::string bytes;
};

// Each line begins with a carriage return and ends with a clear to its end, so nothing of a longer
// line drawn before stays behind it.
TEST(ViewBytes, EachFrameOverTheLast)
{
    // In the case without ed, three old lines give way to one: up 3, draw one, clear the two left
    // over, then up 2. The cursor so ends just below the new frame, where the next drawing counts
    // from.
    const bytes_case cases[] = {
        {"the first drawing", xterm(), 0, false, {line("ab"), line("c")}, "\rab\x1b[K\n\rc\x1b[K\n"},
        {"up to the last drawing's top, and what is left below cleared", xterm(), 2, false, {line("x")},
         "\x1b[2A\rx\x1b[K\n\x1b[J"},
        {"no clear to end of screen: each line left cleared, then back", without(xterm(), &view_terminal::ed), 3,
         false, {line("x")}, "\x1b[3A\rx\x1b[K\n\x1b[K\n\x1b[K\n\x1b[2A"},
        {"no cursor up N: one line at a time", without(xterm(), &view_terminal::cuu), 2, false, {line("x"), line("y")},
         "\x1b[A\x1b[A\rx\x1b[K\n\ry\x1b[K\n"},
        {"after a resize the whole screen is cleared first", xterm(), 5, true, {line("x")},
         "\x1b[H\x1b[J\rx\x1b[K\n"},
        {"a resize on a terminal that cannot clear from its top: up as far as the last drawing",
         without(xterm(), &view_terminal::home), 2, true, {line("x")}, "\x1b[2A\rx\x1b[K\n\x1b[J"},
        {"ok in bold green, FAILED in bold red", xterm(), 0, false, {ok_line, failed_line},
         "\r1-1  \x1b[1m\x1b[32mok 1.0 s\x1b[m\x1b[K\n\r1-2  \x1b[1m\x1b[31mFAILED: no reply\x1b[m\x1b[K\n"},
        {"no colours: bold alone", without(xterm(), &view_terminal::setaf), 0, false, {ok_line},
         "\r1-1  \x1b[1mok 1.0 s\x1b[m\x1b[K\n"},
        {"no looks at all (NO_COLOR, or no sgr0)", without_looks(xterm()), 0, false, {ok_line, failed_line},
         "\r1-1  ok 1.0 s\x1b[K\n\r1-2  FAILED: no reply\x1b[K\n"},
    };
    for (const bytes_case &c : cases) {
        // A fresh count for each case, as view_bytes both reads and updates it.
        view_screen drawn{c.drawn_before};
        EXPECT_EQ(view_bytes(c.term, &drawn, c.frame, c.resized), c.bytes) << c.what;
        // The count must be the new frame's and not the old one's, or the next drawing would go up
        // too far or not far enough.
        EXPECT_EQ(drawn.lines, c.frame.size()) << c.what;
    }
}

}  // namespace
