// The station's live view in a real terminal: tmux runs the view driver, and
// capture-pane shows what an operator would see, after many redraws and after
// the window changes width. What each screen must hold is written out here,
// column by column, never asked of the drawing code.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tmux_session.h"
#include "view_script.h"

namespace {

// The driver holds its frame for longer than any test runs, however loaded
// the machine: each test ends its session once it has read its screens.
constexpr const char *hold_ms = "3600000";

using lines = std::vector<std::string>;

// The scripted ports' rows at 120 columns: PORT 7, LABEL cut to 20 with a
// mark, DEVICE 9, TIME 7 to the right, then the status, two blanks between
// columns; a finished row shows its time once.
const std::string header_120 = "PORT     LABEL                 DEVICE        TIME  STATUS";
const lines mid_120 = {
    header_120,
    "1-1      slot-1                flash       75.6 s  read-back 60%",
    "1-4.2    slot-2                flash       50.4 s  FAILED: write timed out at 0x0001f000, after 3 tries",
    "2-1.3.4  rack-b-shelf-4-left…  flash       37.8 s  write 20%",
    "0 updated, 1 failed, 2 running",
};
const lines last_120 = {
    header_120,
    "1-1      slot-1                flash       88.2 s  ok",
    "1-4.2    slot-2                flash       50.4 s  FAILED: write timed out at 0x0001f000, after 3 tries",
    "2-1.3.4  rack-b-shelf-4-left…  flash       88.2 s  ok",
    "2 updated, 1 failed, 0 running",
};
// At 40 the identity and the time have gone, the port, the label and the
// status stay; a cut ends in a mark, at column 39 at the latest, so that
// none is written into the last. Mid-run the columns are the same.
const lines mid_40 = {
    "PORT     LABEL     STATUS",
    "1-1      slot-1    read-back 60%",
    "1-4.2    slot-2    FAILED: write timed…",
    "2-1.3.4  rack-b-…  write 20%",
    "0 updated, 1 failed, 2 running",
};
const lines last_40 = {
    "PORT     LABEL     STATUS",
    "1-1      slot-1    ok 88.2 s",
    "1-4.2    slot-2    FAILED: write timed…",
    "2-1.3.4  rack-b-…  ok 88.2 s",
    "2 updated, 1 failed, 0 running",
};
const lines last_15 = {
    "PORT     STAT…", "1-1      ok", "1-4.2    FAIL…", "2-1.3.4  ok", "2 updated, 1…",
};

lines screen_lines(const std::string &screen)
{
    lines out;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

std::string driver_command(int last_frame, const std::string &env = "", const std::string &script = "")
{
    return "exec " + env + (env.empty() ? "" : " ") + VIEW_DRIVER + " " + script + (script.empty() ? "" : " ") +
           std::to_string(last_frame) + " " + hold_ms;
}

// Starts the driver in a cols x rows window and waits for the screen want.
void start_and_wait(tmux_session &t, int cols, int rows, const std::string &command, const lines &want)
{
    ASSERT_TRUE(t.start(cols, rows, command));
    std::string screen;
    bool drawn = t.wait_for([&](const std::string &s) { return screen_lines(s) == want; }, &screen);
    ASSERT_TRUE(drawn) << "screen:\n" << screen;
}

// Mid-run: the header, a row per port with the read-back's percent, a
// verdict in place of its phase, the totals at the bottom.
TEST(LiveView, MidRunAHeaderARowPerPortAndTheTotals)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_mid_frame), mid_120);
}

// Every frame from the first wait to the verdicts drawn over the last: the
// whole history holds the header, one row per port and the totals, nothing else.
TEST(LiveView, RedrawsInPlaceWithoutScrolling)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_last_frame), last_120);
    EXPECT_EQ(screen_lines(t.capture(true)), last_120) << t.capture(true);
}

// The long label's row would reach the last column at 50; no line does.
TEST(LiveView, NoLineReachesTheLastColumn)
{
    for (int frame : {script_mid_frame, script_last_frame}) {
        tmux_session t;
        ASSERT_TRUE(t.start(50, 30, driver_command(frame)));
        std::string screen;
        EXPECT_TRUE(t.wait_for([](const std::string &s) { return screen_lines(s).size() == 5; }, &screen)) << screen;
        for (const std::string &l : screen_lines(t.capture(true)))
            EXPECT_LE(l.size(), 49u) << l;
    }
}

// 120, 40, 15 and 120 columns again: each time the screen holds the whole
// drawing for its width and nothing of the one before; at 40 every row still
// shows its port and its verdict.
TEST(LiveView, RedrawsWholeAfterEachResize)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_last_frame), last_120);
    const struct {
        int cols;
        const lines &want;
    } sizes[] = {{40, last_40}, {15, last_15}, {120, last_120}};
    for (const auto &size : sizes) {
        ASSERT_TRUE(t.resize(size.cols));
        std::string screen;
        bool redrawn = t.wait_for([&](const std::string &s) { return screen_lines(s) == size.want; }, &screen);
        EXPECT_TRUE(redrawn) << "at " << size.cols << " columns:\n" << screen;
    }
}

// The totals and two rows gone: what the longer drawing left is cleared.
TEST(LiveView, AShorterDrawingClearsTheRest)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_last_frame) + " 1",
                   {"PORT  LABEL   DEVICE        TIME  STATUS", "1-1   slot-1  flash       88.2 s  ok",
                    "2 updated, 1 failed, 0 running"});
    EXPECT_EQ(screen_lines(t.capture(true)).size(), 3u) << t.capture(true);
}

// Rows the screen cannot hold give way to a count, the header and the totals
// first, and the drawing never scrolls its top away; the failure keeps its
// place on screen.
TEST(LiveView, RowsBeyondTheHeightAreCounted)
{
    tmux_session t;
    lines want = {mid_120[2], "+2 running"};
    start_and_wait(t, 120, 3, driver_command(script_mid_frame), want);
    EXPECT_EQ(screen_lines(t.capture(true)), want) << t.capture(true);
}

// 40 columns from the start, mid-run and at the end: the same columns, the
// label cut with a mark rather than dropped, the verdict cut with a mark.
TEST(LiveView, FortyColumnsKeepThePortTheLabelAndTheStatus)
{
    for (const auto &c : {std::make_pair(script_mid_frame, &mid_40), std::make_pair(script_last_frame, &last_40)}) {
        tmux_session t;
        start_and_wait(t, 40, 30, driver_command(c.first), *c.second);
    }
}

// Fifteen slots in 40x15, the ninth failed: the failure first, the runs
// going on next, the rest as fits and the others folded into one count.
TEST(LiveView, AFailureAmongFifteenSlotsStaysOnScreen)
{
    tmux_session t;
    const lines want = {
        "1-9   bay-09  FAILED in write at 5%: d…",
        "1-14  bay-14  write 60%",
        "1-15  bay-15  write 60%",
        "1-1   bay-01  ok 33.8 s",
        "1-2   bay-02  ok 33.8 s",
        "1-3   bay-03  ok 33.8 s",
        "1-4   bay-04  ok 33.8 s",
        "1-5   bay-05  ok 33.8 s",
        "1-6   bay-06  ok 33.8 s",
        "1-7   bay-07  ok 33.8 s",
        "1-8   bay-08  ok 33.8 s",
        "1-10  bay-10  ok 33.8 s",
        "+3 ok",
        "12 updated, 1 failed, 2 running",
    };
    start_and_wait(t, 40, 15, driver_command(0, "", "--bench"), want);
}

// Two units unplugged after their runs and a new one at the third port: the
// ok one's row says so, the failed one keeps its verdict and says so where
// its identity stood, the new unit's row starts afresh.
TEST(LiveView, AnUnpluggedUnitsRowSaysSo)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(unplug_frame + 2, "", "--unplug"),
                   {"PORT  LABEL  DEVICE        TIME  STATUS",
                    "1-1   bay-1                      unplugged",
                    "1-2   bay-2  unplugged    7.0 s  FAILED: no reply to erase",
                    "1-3   bay-3  boot         0.4 s  boot",
                    "2 updated, 1 failed, 1 running"});
}

// capture-pane -e writes each change of attributes as an escape sequence
// (and resets where it likes): only the verdicts have any, ok in bold green,
// FAILED in bold red.
TEST(LiveView, VerdictsInBoldColourWhereTheTerminalHasThem)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_last_frame, "env TERM=xterm-256color"), last_120);
    lines shown = screen_lines(t.capture(false, true));
    ASSERT_EQ(shown.size(), last_120.size()) << t.capture(false, true);
    const std::string resets = "(\x1b\\[[0-9;]*m)*";
    const std::string bold_green = "\x1b\\[1m\x1b\\[32m", bold_red = "\x1b\\[1m\x1b\\[31m";
    const std::string wants[] = {
        resets + "PORT     LABEL                 DEVICE        TIME  STATUS",
        resets + "1-1      slot-1                flash       88\\.2 s  " + bold_green + "ok",
        resets + "1-4\\.2    slot-2                flash       50\\.4 s  " + bold_red + "FAILED: write timed out .*",
        resets + "2-1\\.3\\.4  rack-b-shelf-4-left…  flash       88\\.2 s  " + bold_green + "ok",
        resets + "2 updated, 1 failed, 0 running",
    };
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_TRUE(std::regex_match(shown[i], std::regex(wants[i] + resets))) << shown[i];
}

// NO_COLOR set (to any value but empty, as no-color.org has it): no
// attribute at all.
TEST(LiveView, NoColourUnderNoColor)
{
    tmux_session t;
    start_and_wait(t, 120, 30, driver_command(script_last_frame, "env TERM=xterm-256color NO_COLOR=1"), last_120);
    std::string shown = t.capture(false, true);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

// No terminal that terminfo can drive: the caller is told to write plain lines.
TEST(LiveView, NoViewWithoutACapableTerminal)
{
    for (const char *term : {"dumb", "no-such-terminal"}) {
        tmux_session t;
        ASSERT_TRUE(t.start(80, 10, std::string("env TERM=") + term + " " + VIEW_DRIVER + " 0 0; exec sleep 60"));
        std::string screen;
        EXPECT_TRUE(
            t.wait_for([](const std::string &s) { return s.find("view_open 0") != std::string::npos; }, &screen))
            << "TERM=" << term << ":\n"
            << screen;
    }
    int status = 0;
    std::string out = run_capture({"env", "TERM=screen", VIEW_DRIVER, "0", "0"}, &status);
    EXPECT_EQ(out, "view_open 0\n");
    EXPECT_EQ(status, 3);
}

}  // namespace
