// zimflash --all and --watch in a real terminal: tmux runs the station on the
// testbed's devices, and capture-pane reads the screen. Mid-run a header, one
// row per port with its phase and percent, and the totals; at the end every
// verdict, in colour, and the summary; an idle --watch says what it waits
// for; with TERM=dumb the screen holds plain lines only, and no attribute.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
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

// The port on one row, in the write phase with a percent.
bool writing(const std::vector<std::string> &lines, const std::string &port)
{
    static const std::regex in_write(" write [0-9]+%$");
    auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(port + " "); });
    return rows_of(lines, port) == 1 && std::regex_search(*row, in_write);
}

bool all_writing(const std::string &screen)
{
    std::vector<std::string> lines = screen_lines(screen);
    return std::all_of(ports.begin(), ports.end(), [&](const std::string &p) { return writing(lines, p); });
}

std::string contents(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class InATerminal : public EndToEnd {
protected:
    tmux_session t;
    std::string mid;  // the first screen that done_mid took
    int runs = 0;

    // The station in a 120 x 40 window, with env set; the testbed serves
    // while a waiter runs until the station has written its status. At each
    // look at the screen, while mid is empty, done_mid decides whether to
    // keep it; act (if any) is then done once.
    std::string station(const std::string &env, const std::string &args,
                        const std::function<bool(const std::string &)> &done_mid, const std::function<void()> &act = {})
    {
        std::string status = testbed.temp_path("status-" + std::to_string(++runs));
        // The shell catches SIGINT (the station, started anew, does not): a
        // Ctrl-C typed into the window ends the station, and the shell tells its status.
        std::string command = "trap : INT; " + env + " LD_PRELOAD='" + getenv("LD_PRELOAD") + "' " +
                              e2e::zimflash_binary() + " " + args + "; echo $? >" + status + "; exec sleep infinity";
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
            if (!done_mid(screen))
                return;
            mid = screen;
            if (act)
                act();
        };
        e2e::Run r = testbed.run({}, opt);
        EXPECT_FALSE(r.timed_out);
        return contents(status);
    }

    // Four devices in flash identity, so that all four write at the same time.
    void four_writing()
    {
        make_image(0x32000 + payload_bytes);
        for (uint8_t p = 1; p <= 4; p++)
            sim::attach(sim::flash_pid).ports = {p};
    }

    // Each run held (RunHolds) once its row shows it writing, and the screen
    // taken once all four are held and show it: however far apart a loaded
    // machine has the runs, they all write at once on it. holds.let_go()
    // sends them on.
    std::map<std::string, pid_t> writers;
    RunHolds holds;
    bool all_held_writing(const std::string &screen)
    {
        std::vector<std::string> lines = screen_lines(screen);
        size_t held = 0;
        for (const std::string &p : ports) {
            if (writers[p] == 0 && writing(lines, p))
                writers[p] = run_at_port(testbed.port(p));
            held += writers[p] > 0 && holds.hold(writers[p]) ? 1 : 0;
        }
        return held == ports.size() && all_writing(screen);
    }
};

TEST_F(InATerminal, LiveViewShowsAHeaderARowPerPortTheTotalsThenEveryVerdictAndTheSummary)
{
    four_writing();
    EXPECT_EQ(station("TERM=screen", "--all " + image_path, [&](const std::string &s) { return all_held_writing(s); },
                      [&] { holds.let_go(); }),
              "0\n");
    ASSERT_FALSE(mid.empty()) << "no screen showed every port writing; the last:\n" << t.capture();
    std::vector<std::string> during = screen_lines(mid);
    ASSERT_EQ(during.size(), 1 + ports.size() + 1) << mid;
    // The testbed's own ports are longer than the model's that stand for them
    // here, so the columns are matched by their order, not their widths.
    static const std::regex header("PORT +DEVICE +TIME  STATUS");
    EXPECT_TRUE(std::regex_match(during.front(), header)) << during.front();
    EXPECT_EQ(during.back(), "0 updated, 0 failed, 4 running");

    // The last drawing leaves the totals to the summary below it.
    std::vector<std::string> lines = screen_lines(testbed.model_ports(t.capture(true)));
    ASSERT_EQ(lines.size(), 1 + ports.size() + 1) << t.capture(true);
    EXPECT_TRUE(std::regex_match(lines.front(), header)) << lines.front();
    // A finished row's time once, in its column.
    static const std::regex ended("1-[1-4] +flash +[0-9]+\\.[0-9] s  ok");
    for (size_t i = 0; i < ports.size(); i++) {
        EXPECT_TRUE(lines[1 + i].starts_with(ports[i] + " ")) << lines[1 + i];
        EXPECT_TRUE(std::regex_match(lines[1 + i], ended)) << lines[1 + i];
    }
    EXPECT_EQ(lines.back(), "4 updated, 0 failed");
    // screen's terminfo has bold and eight colours: each ok in bold green.
    std::string looks = t.capture(false, true);
    size_t green = 0;
    for (size_t at = 0; (at = looks.find("\x1b[1m\x1b[32mok\x1b", at)) != std::string::npos; at++)
        green++;
    EXPECT_EQ(green, ports.size()) << looks;
}

// The totals as the station counts them: a run ended ok is updated, one that
// still runs is running, and a port --ports leaves out is no run at all. The
// device at 1-3 takes its time coming back from its boot download, so that
// the first run's end is drawn while it still runs: it comes back once a
// screen has shown that (--wait lets it).
TEST_F(InATerminal, TotalsCountARunEndedOkAndNoIgnoredPort)
{
    make_image(0x32000 + payload_bytes);
    sim::attach(sim::flash_pid).ports = {1};
    sim::attach(sim::flash_pid).ports = {2};
    sim::Device &slow = sim::attach(sim::boot_pid);
    slow.ports = {3};
    slow.reenumerate_ms = e2e::held_off_ms;
    auto one_ok = [](const std::string &screen) {
        static const std::regex ended("1-2 +flash +[0-9]+\\.[0-9] s  ok");
        std::vector<std::string> lines = screen_lines(screen);
        return std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return std::regex_match(l, ended); }) &&
               rows_of(lines, "1-3") == 1 && lines.back().ends_with(" running");
    };
    std::string args = "--all --wait " + std::to_string(held_wait_s()) + " --ports " + testbed.port("1-2") + "," +
                       testbed.port("1-3") + " " + image_path;
    EXPECT_EQ(station("TERM=screen", args, one_ok, [&] { testbed.bring_on(2); }), "0\n");
    ASSERT_FALSE(mid.empty()) << "no screen showed 1-2 ok while 1-3 ran; the last:\n" << t.capture();
    std::vector<std::string> during = screen_lines(mid);
    EXPECT_EQ(during.back(), "1 updated, 0 failed, 1 running") << mid;
    ASSERT_GE(during.size(), 2u) << mid;
    EXPECT_TRUE(std::regex_match(during[1], std::regex("1-1 +flash +ignored"))) << mid;
    std::vector<std::string> lines = screen_lines(testbed.model_ports(t.capture(true)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "2 updated, 0 failed");
}

TEST_F(InATerminal, DumbTerminalGetsPlainLinesOnly)
{
    four_writing();
    EXPECT_EQ(station("TERM=dumb", "--all " + image_path, all_writing), "0\n");
    EXPECT_TRUE(mid.empty()) << mid;
    static const std::regex plain("1-[1-4] ([a-z-]+( [0-9]+%)?|ok [0-9]+\\.[0-9] s)|4 updated, 0 failed");
    std::vector<std::string> lines = screen_lines(testbed.model_ports(t.capture(true)));
    for (const std::string &l : lines)
        EXPECT_TRUE(std::regex_match(l, plain)) << l;
    EXPECT_EQ(lines.back(), "4 updated, 0 failed");
    for (const std::string &p : ports)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), p + " write"), 1) << p;
    std::string looks = t.capture(true, true);
    EXPECT_EQ(looks.find('\x1b'), std::string::npos) << looks;
}

// Nothing attached: --watch says which ports it waits on, until Ctrl-C.
TEST_F(InATerminal, IdleWatchSaysWhatItWaitsFor)
{
    make_image(0x32000 + payload_bytes);
    const struct {
        std::string args, line;
    } cases[] = {
        {"--watch " + image_path, "waiting for devices on any port"},
        {"--watch --ports " + testbed.port("1-4.1") + "," + testbed.port("1-4.2") + " " + image_path,
         "waiting for devices on 1-4.1, 1-4.2"},
    };
    for (const auto &c : cases) {
        mid.clear();
        t.kill();
        auto waiting = [&](const std::string &s) { return screen_lines(s) == std::vector<std::string>{c.line}; };
        std::string status = station("TERM=screen", c.args, waiting, [&] { t.send_keys("C-c"); });
        EXPECT_EQ(screen_lines(mid), std::vector<std::string>{c.line}) << "the last screen:\n" << t.capture();
        EXPECT_EQ(status, "130\n") << c.args;
    }
}

}  // namespace
}  // namespace e2e_test
