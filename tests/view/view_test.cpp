// The station's live view in a real terminal: tmux runs the view driver, and
// capture-pane shows what an operator would see, after many redraws and after
// the window changes width.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tmux_session.h"
#include "view_script.h"

namespace {

// Long enough for any test to read its screens; each test ends its session.
constexpr const char *hold_ms = "20000";

std::vector<std::string> screen_lines(const std::string &screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// What the drawing of frame must be at width: its rows, then its footer.
std::vector<std::string> expected_lines(int frame, size_t width) {
    port_row rows[script_ports];
    script_rows(frame, rows);
    std::vector<std::string> lines;
    char text[row_text_bytes];
    for (const port_row &r : rows) {
        format_row(r, text, sizeof text, width);
        lines.push_back(text);
    }
    std::istringstream footer(script_footer(frame));
    // Cut, the screen shows no trailing blanks.
    for (std::string line; std::getline(footer, line);)
        lines.push_back(line.substr(0, line.substr(0, width).find_last_not_of(' ') + 1));
    return lines;
}

std::string driver_command(int last_frame) {
    return std::string("exec ") + VIEW_DRIVER + " " + std::to_string(last_frame) + " " + hold_ms;
}

size_t lines_naming(const std::vector<std::string> &lines, const std::string &port) {
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.rfind(port + " ", 0) == 0;
    return n;
}

// Starts the driver in a cols x rows window and waits for frame's drawing.
void start_and_wait(tmux_session &t, int cols, int rows, int frame, std::string *screen) {
    ASSERT_TRUE(t.start(cols, rows, driver_command(frame)));
    std::vector<std::string> want = expected_lines(frame, static_cast<size_t>(cols));
    bool drawn = t.wait_for([&](const std::string &s) { return screen_lines(s) == want; }, screen);
    ASSERT_TRUE(drawn) << "screen:\n" << *screen;
}

TEST(LiveView, MidRunOneRowPerPortWithPhaseAndPercent) {
    tmux_session t;
    std::string screen;
    start_and_wait(t, 120, 30, script_mid_frame, &screen);
    struct { const char *port, *phase, *percent; } want[] = {
        {"1-1", "write", "80%"}, {"1-4.2", "write", "20%"}, {"2-1.3.4", "erase", "0%"}};
    std::vector<std::string> lines = screen_lines(screen);
    ASSERT_EQ(lines.size(), script_ports) << screen;
    for (size_t i = 0; i < script_ports; ++i) {
        EXPECT_EQ(lines_naming(lines, want[i].port), 1u) << screen;
        EXPECT_EQ(lines[i].rfind(want[i].port, 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(std::string(" ") + want[i].phase + " "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(std::string(" ") + want[i].percent + " "), std::string::npos) << lines[i];
    }
}

// Every frame from the first wait to the summary drawn over the last: the
// whole history holds one row per port, the verdicts, the summary, nothing else.
TEST(LiveView, RedrawsInPlaceWithoutScrolling) {
    tmux_session t;
    std::string screen;
    start_and_wait(t, 120, 30, script_last_frame, &screen);
    std::vector<std::string> all = screen_lines(t.capture(true));
    EXPECT_EQ(all, expected_lines(script_last_frame, 120)) << t.capture(true);
    EXPECT_NE(all[1].find("FAILED: write timed out"), std::string::npos) << all[1];
    EXPECT_EQ(all[3], "2 updated, 1 failed");
}

// The long label's row, and the summary's lines, would wrap at 50 columns.
TEST(LiveView, EachRowCutToTheWidth) {
    for (int frame : {script_mid_frame, script_last_frame}) {
        tmux_session t;
        std::string screen;
        start_and_wait(t, 50, 30, frame, &screen);
        for (const std::string &l : screen_lines(t.capture(true)))
            EXPECT_LE(l.size(), 50u) << l;
    }
}

// Narrower, then wider: the screen holds the rows cut to each new width, and
// nothing of the drawing before. (Not its history: narrowing, tmux folds the
// long rows and pushes their tops above the screen, out of any program's reach.)
TEST(LiveView, RedrawsToTheNewWidthAfterResize) {
    tmux_session t;
    std::string screen;
    start_and_wait(t, 120, 30, script_last_frame, &screen);
    for (int cols : {60, 100}) {
        ASSERT_TRUE(t.resize(cols));
        std::vector<std::string> want = expected_lines(script_last_frame, static_cast<size_t>(cols));
        bool redrawn = t.wait_for([&](const std::string &s) { return screen_lines(s) == want; }, &screen);
        EXPECT_TRUE(redrawn) << "at " << cols << " columns:\n" << screen;
    }
}

// The summary and two rows gone: what the longer drawing left is cleared.
TEST(LiveView, AShorterDrawingClearsTheRest) {
    tmux_session t;
    ASSERT_TRUE(t.start(120, 30, driver_command(script_last_frame) + " 1"));
    std::string screen;
    std::vector<std::string> want = {expected_lines(script_last_frame, 120)[0]};
    EXPECT_TRUE(t.wait_for([&](const std::string &s) { return screen_lines(s) == want; }, &screen)) << screen;
    EXPECT_EQ(screen_lines(t.capture(true)), want) << t.capture(true);
}

// Rows the screen cannot hold give way to a count, and the drawing never
// scrolls its top away.
TEST(LiveView, RowsBeyondTheHeightAreCounted) {
    tmux_session t;
    ASSERT_TRUE(t.start(120, 3, driver_command(script_mid_frame)));
    std::string screen;
    std::string first = expected_lines(script_mid_frame, 120)[0];
    bool drawn = t.wait_for([&](const std::string &s) { return screen_lines(s) == std::vector<std::string>{first, "+2 more"}; },
                            &screen);
    EXPECT_TRUE(drawn) << screen;
    EXPECT_EQ(screen_lines(t.capture(true)), (std::vector<std::string>{first, "+2 more"})) << t.capture(true);
}

// No terminal that terminfo can drive: the caller is told to write plain lines.
TEST(LiveView, NoViewWithoutACapableTerminal) {
    for (const char *term : {"dumb", "no-such-terminal"}) {
        tmux_session t;
        ASSERT_TRUE(t.start(80, 10, std::string("env TERM=") + term + " " + VIEW_DRIVER + " 0 0; exec sleep 60"));
        std::string screen;
        EXPECT_TRUE(t.wait_for([](const std::string &s) { return s.find("view_open 0") != std::string::npos; },
                               &screen))
            << "TERM=" << term << ":\n" << screen;
    }
    int status = 0;
    std::string out = run_capture({"env", "TERM=screen", VIEW_DRIVER, "0", "0"}, &status);
    EXPECT_EQ(out, "view_open 0\n");
    EXPECT_EQ(status, 3);
}

}  // namespace
