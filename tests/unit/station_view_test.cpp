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

struct row_words {
    const char *port, *label, *identity, *phase;
    int percent;
    uint32_t elapsed_ms;
    const char *verdict;
    verdict_look look;
};

struct view_state {
    std::vector<row_words> rows;
    unsigned updated, failed, running;
    bool totals;
    const char *waiting;  // --ports, "" for any port, or null: not waiting
};

std::unique_ptr<station_view> make_view(const view_state &s, port_set *ports)
{
    auto v = std::make_unique<station_view>();
    for (const row_words &w : s.rows) {
        port_row &r = v->rows[v->count++];
        r = port_row{};
        snprintf(r.port, sizeof r.port, "%s", w.port);
        snprintf(r.label, sizeof r.label, "%s", w.label);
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
    if (s.waiting) {
        EXPECT_EQ(parse_port_set(s.waiting[0] ? s.waiting : nullptr, ports), 0);
        v->waiting = ports;
    }
    return v;
}

constexpr verdict_look plain = verdict_look::plain;
constexpr verdict_look good = verdict_look::good;
constexpr verdict_look bad = verdict_look::bad;

const view_state running = {{{"1-1", "slot-1", "flash", "write", 40, 12345, "", plain},
                             {"1-4.2", "slot-2", "flash", "read-back", 42, 50000, "", plain},
                             {"2-1.3.4", "", "boot", "boot", -1, 400, "", plain}},
                            0, 0, 3, true, nullptr};

const char *const timed_out = "FAILED: write timed out at 0x0001f000, after 3 tries";

const view_state ended = {{{"1-1", "slot-1", "flash", "read-back", -1, 86100, "ok 86.1 s", good},
                           {"1-4.2", "slot-2", "flash", "write", 52, 7000, timed_out, bad},
                           {"3-2", "", "flash", "", -1, 0, "ignored", plain}},
                          1, 1, 0, true, nullptr};

view_state without_totals(view_state s)
{
    s.totals = false;
    return s;
}

view_state waiting_on(view_state s, const char *ports)
{
    s.waiting = ports;
    return s;
}

struct frame_case {
    const char *what;
    view_state state;
    size_t cols, lines;
    std::vector<std::string> frame;
};

TEST(ViewFrame, TheTableAtEachWidthAndHeight)
{
    const frame_case cases[] = {
        {"mid-run: a header, the phase and percent (the read-back's too), the totals",
         running, 120, 30,
         {"PORT     LABEL   DEVICE       TIME  STATUS",
          "1-1      slot-1  flash      12.3 s  write 40%",
          "1-4.2    slot-2  flash      50.0 s  read-back 42%",
          "2-1.3.4          boot        0.4 s  boot",
          "0 updated, 0 failed, 3 running"}},
        {"ended: each verdict in place of the phase; ignored has its identity and no time",
         ended, 120, 30,
         {"PORT   LABEL   DEVICE       TIME  STATUS",
          "1-1    slot-1  flash      86.1 s  ok 86.1 s",
          "1-4.2  slot-2  flash       7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash              ignored",
          "1 updated, 1 failed, 0 running"}},
        {"the last drawing leaves the totals to the summary", without_totals(ended), 120, 30,
         {"PORT   LABEL   DEVICE       TIME  STATUS",
          "1-1    slot-1  flash      86.1 s  ok 86.1 s",
          "1-4.2  slot-2  flash       7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash              ignored"}},
        {"86 columns: the label cut to the room the verdict leaves", ended, 86, 30,
         {"PORT   LABEL  DEVICE       TIME  STATUS",
          "1-1    slot-  flash      86.1 s  ok 86.1 s",
          "1-4.2  slot-  flash       7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2           flash              ignored",
          "1 updated, 1 failed, 0 running"}},
        {"80 columns: the label goes first", ended, 80, 30,
         {"PORT   DEVICE       TIME  STATUS",
          "1-1    flash      86.1 s  ok 86.1 s",
          "1-4.2  flash       7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2    flash              ignored",
          "1 updated, 1 failed, 0 running"}},
        {"60 columns: then the identity and the time, before any of the verdict", ended, 60, 30,
         {"PORT   STATUS",
          "1-1    ok 86.1 s",
          "1-4.2  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2    ignored",
          "1 updated, 1 failed, 0 running"}},
        {"40 columns: the identity and the time go too; the port and the verdict stay",
         ended, 40, 30,
         {"PORT   STATUS",
          "1-1    ok 86.1 s",
          "1-4.2  FAILED: write timed out at 0x000",
          "3-2    ignored",
          "1 updated, 1 failed, 0 running"}},
        {"40 columns mid-run: the time keeps its place before the label",
         running, 40, 30,
         {"PORT     LABEL      TIME  STATUS",
          "1-1      slot-1   12.3 s  write 40%",
          "1-4.2    slot-2   50.0 s  read-back 42%",
          "2-1.3.4            0.4 s  boot",
          "0 updated, 0 failed, 3 running"}},
        {"15 columns: nothing left to drop, the status is cut", ended, 15, 30,
         {"PORT   STATUS", "1-1    ok 86.1", "1-4.2  FAILED:", "3-2    ignored", "1 updated, 1 f"}},
        {"3 columns: the port cut", ended, 3, 30, {"PO", "1-", "1-", "3-", "1"}},
        {"15 columns mid-run: the phase is cut before its percent", running, 15, 30,
         {"PORT     STATU", "1-1      w 40%", "1-4.2    r 42%", "2-1.3.4  boot", "0 updated, 0 f"}},
        {"13 columns: the percent alone", running, 13, 30,
         {"PORT     STA", "1-1      40%", "1-4.2    42%", "2-1.3.4  boo", "0 updated, 0"}},
        {"three rows, two lines: a row and the count of the rest", running, 120, 3,
         {"1-1      slot-1  flash      12.3 s  write 40%", "+2 more"}},
        {"five lines: the header gives way first", running, 120, 5,
         {"1-1      slot-1  flash      12.3 s  write 40%",
          "1-4.2    slot-2  flash      50.0 s  read-back 42%",
          "2-1.3.4          boot        0.4 s  boot",
          "0 updated, 0 failed, 3 running"}},
        {"--watch, nothing yet", {{}, 0, 0, 0, true, ""}, 120, 30, {"waiting for devices on any port"}},
        {"--watch on the ports of --ports", {{}, 0, 0, 0, true, "1-4.1,1-4.2"}, 120, 30,
         {"waiting for devices on 1-4.1, 1-4.2"}},
        {"--watch after its runs: the totals, then what it waits for", waiting_on(ended, ""), 120, 30,
         {"PORT   LABEL   DEVICE       TIME  STATUS",
          "1-1    slot-1  flash      86.1 s  ok 86.1 s",
          "1-4.2  slot-2  flash       7.0 s  FAILED: write timed out at 0x0001f000, after 3 tries",
          "3-2            flash              ignored",
          "1 updated, 1 failed, 0 running",
          "waiting for devices on any port"}},
        {"labels cut to 20 columns, a wide character never split, bytes not UTF-8 and C1 controls escaped",
         {{{"1-1", "rack-b-shelf-4-left-bay-with-a-long-label", "flash", "erase", 0, 0, "", plain},
           {"1-2", "Platz-\xc3\xa4", "fallback", "check", -1, 0, "", plain},
           {"1-3", "1234567890123456789\xe6\xa7\xbd", "flash", "wait", -1, 0, "", plain},
           {"1-4", "\xff\xe6\xa7\xc2\x9b", "", "", -1, 0, "", plain}},
          0, 0, 4, false, nullptr},
         120, 30,
         {"PORT  LABEL                 DEVICE       TIME  STATUS",
          "1-1   rack-b-shelf-4-left-  flash       0.0 s  erase 0%",
          "1-2   Platz-\xc3\xa4               fallback    0.0 s  check",
          "1-3   1234567890123456789   flash       0.0 s  wait",
          "1-4   \\xFF\\xE6\\xA7\\xC2\\x9B"}},
        {"a child's \\r and escape in a verdict are blanks",
         {{{"1-1", "", "flash", "write", 52, 7000, "FAILED: \rwrite addr [52%]\x1b[K", bad}}, 0, 1, 0, true, nullptr},
         120, 30,
         {"PORT  DEVICE       TIME  STATUS", "1-1   flash       7.0 s  FAILED:  write addr [52%] [K",
          "0 updated, 1 failed, 0 running"}},
    };
    for (const frame_case &c : cases) {
        port_set ports;
        std::unique_ptr<station_view> v = make_view(c.state, &ports);
        std::vector<std::string> got;
        for (const view_line &l : view_frame(*v, c.cols, c.lines)) {
            EXPECT_LT(l.text.size(), c.cols > 0 ? c.cols : 1) << c.what << ": " << l.text;
            got.push_back(l.text);
        }
        EXPECT_EQ(got, c.frame) << c.what;
    }
}

// The verdict's bytes, and only they, are marked for colour.
TEST(ViewFrame, TheVerdictIsMarkedWhereItStands)
{
    port_set ports;
    std::unique_ptr<station_view> v = make_view(ended, &ports);
    struct mark { verdict_look look; std::string marked; };
    const struct { size_t cols; std::vector<mark> lines; } cases[] = {
        {120, {{plain, ""}, {good, "ok 86.1 s"}, {bad, timed_out}, {plain, ""}, {plain, ""}}},
        {40, {{plain, ""}, {good, "ok 86.1 s"}, {bad, "FAILED: write timed out at 0x000"}, {plain, ""}, {plain, ""}}},
    };
    for (const auto &c : cases) {
        std::vector<view_line> frame = view_frame(*v, c.cols, 30);
        ASSERT_EQ(frame.size(), c.lines.size());
        for (size_t i = 0; i < frame.size(); ++i) {
            EXPECT_EQ(frame[i].look, c.lines[i].look) << frame[i].text;
            EXPECT_EQ(frame[i].text.substr(frame[i].look_at, frame[i].look_bytes), c.lines[i].marked) << frame[i].text;
        }
    }
}

// An xterm's capabilities, as terminfo spells them.
view_terminal xterm()
{
    view_terminal t;
    t.cuu = "\x1b[%p1%dA";
    t.cuu1 = "\x1b[A";
    t.cr = "\r";
    t.el = "\x1b[K";
    t.ed = "\x1b[J";
    t.home = "\x1b[H";
    t.bold = "\x1b[1m";
    t.setaf = "\x1b[3%p1%dm";
    t.sgr0 = "\x1b[m";
    return t;
}

view_terminal without(view_terminal t, const char *view_terminal::*cap)
{
    t.*cap = nullptr;
    return t;
}

view_terminal without_looks(view_terminal t)
{
    t.bold = t.setaf = nullptr;
    return t;
}

view_line line(const char *text) { return view_line{text, verdict_look::plain, 0, 0}; }

const view_line ok_line{"1-1  ok 1.0 s", verdict_look::good, 5, 8};
const view_line failed_line{"1-2  FAILED: no reply", verdict_look::bad, 5, 16};

struct bytes_case {
    const char *what;
    view_terminal term;
    size_t drawn_before;
    bool resized;
    std::vector<view_line> frame;
    std::string bytes;
};

TEST(ViewBytes, EachFrameOverTheLast)
{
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
        view_screen drawn{c.drawn_before};
        EXPECT_EQ(view_bytes(c.term, &drawn, c.frame, c.resized), c.bytes) << c.what;
        EXPECT_EQ(drawn.lines, c.frame.size()) << c.what;
    }
}

}  // namespace
