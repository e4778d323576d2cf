// zimflash --all in a real terminal: tmux runs the station on the testbed's
// devices, and capture-pane reads the screen. Mid-run one row per port shows
// its phase and percent; at the end every verdict and the summary; with
// TERM=dumb the screen holds plain lines only.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "tmux_session.h"

namespace e2e_test {
namespace {

const std::vector<std::string> ports = {"1-1", "1-2", "1-3", "1-4"};

std::vector<std::string> screen_lines(const std::string &screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

size_t rows_of(const std::vector<std::string> &lines, const std::string &port)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(port + " "); }));
}

// Every port on one row, in the write phase with a percent.
bool all_writing(const std::string &screen)
{
    static const std::regex writing(" write +[0-9]+% ");
    std::vector<std::string> lines = screen_lines(screen);
    for (const std::string &p : ports) {
        auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(p + " "); });
        if (rows_of(lines, p) != 1 || !std::regex_search(*row, writing))
            return false;
    }
    return true;
}

std::string contents(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class InATerminal : public EndToEnd {
protected:
    tmux_session t;
    std::string mid;  // the first screen with every port writing

    void SetUp() override
    {
        make_image(0x32000 + payload_bytes);
        // In flash identity, so that all four write at the same time.
        for (uint8_t p = 1; p <= 4; p++)
            sim::attach(sim::flash_pid).ports = {p};
    }

    // The station in a 120 x 40 window, with term set; the testbed serves
    // while a waiter runs until the station has written its status.
    std::string station(const std::string &term)
    {
        std::string status = testbed.temp_path("status");
        std::string command = term + " LD_PRELOAD='" + getenv("LD_PRELOAD") + "' " + e2e::zimflash_binary() +
                              " --all " + image_path + "; echo $? >" + status + "; sleep 60";
        e2e::RunOptions opt;
        opt.limit = std::chrono::seconds(60);
        opt.wrapper = {"sh", "-c", "while [ ! -s " + status + " ]; do sleep 0.05; done", "sh"};
        auto looked = std::chrono::steady_clock::now();
        opt.on_turn = [&] {
            if (!t.started) {
                EXPECT_TRUE(t.start(120, 40, command));
                return;
            }
            if (!mid.empty() || std::chrono::steady_clock::now() - looked < std::chrono::milliseconds(50))
                return;
            looked = std::chrono::steady_clock::now();
            std::string screen = testbed.model_ports(t.capture());
            if (all_writing(screen))
                mid = screen;
        };
        e2e::Run r = testbed.run({}, opt);
        EXPECT_FALSE(r.timed_out);
        return contents(status);
    }
};

TEST_F(InATerminal, LiveViewShowsARowPerPortThenEveryVerdictAndTheSummary)
{
    EXPECT_EQ(station("TERM=screen"), "0\n");
    EXPECT_FALSE(mid.empty()) << "no screen showed every port writing; the last:\n" << t.capture();
    std::vector<std::string> lines = screen_lines(testbed.model_ports(t.capture(true)));
    ASSERT_EQ(lines.size(), ports.size() + 1) << t.capture(true);
    for (size_t i = 0; i < ports.size(); i++) {
        EXPECT_TRUE(lines[i].starts_with(ports[i] + " ")) << lines[i];
        EXPECT_TRUE(std::regex_search(lines[i], std::regex("  ok [0-9]+\\.[0-9] s$"))) << lines[i];
    }
    EXPECT_EQ(lines.back(), "4 updated, 0 failed");
}

TEST_F(InATerminal, DumbTerminalGetsPlainLinesOnly)
{
    EXPECT_EQ(station("TERM=dumb"), "0\n");
    EXPECT_TRUE(mid.empty()) << mid;
    static const std::regex plain("1-[1-4] ([a-z-]+( [0-9]+%)?|ok [0-9]+\\.[0-9] s)|4 updated, 0 failed");
    std::vector<std::string> lines = screen_lines(testbed.model_ports(t.capture(true)));
    for (const std::string &l : lines)
        EXPECT_TRUE(std::regex_match(l, plain)) << l;
    EXPECT_EQ(lines.back(), "4 updated, 0 failed");
    for (const std::string &p : ports)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), p + " write"), 1) << p;
}

}  // namespace
}  // namespace e2e_test
