// The unattended station on the real libusb: --all updates every device
// attached, --watch each one as it is plugged in, one zimflash run per port;
// plain lines per port, logs byte for byte, a summary, and stops by signal.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

// The station's lines for one port, in order, the time of an "ok" left out.
std::vector<std::string> lines_of(const std::string &out, const std::string &port)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    static const std::regex ok_time(" ok [0-9]+\\.[0-9] s$");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(port + " "))
            lines.push_back(std::regex_replace(line, ok_time, " ok"));
    }
    return lines;
}

// A whole update of payload_bytes over a blank flash, as plain lines: a
// percent line at most once per ten percent, the read-back's too.
std::vector<std::string> update_lines(const std::string &who, const std::vector<std::string> &before = {})
{
    std::vector<std::string> lines;
    for (const std::string &b : before)
        lines.push_back(who + " " + b);
    for (const char *l : {"check", "erase", "erase 50%", "erase 100%", "write", "write 13%", "write 25%", "write 31%",
                          "write 43%", "write 55%", "write 61%", "write 73%", "write 85%", "write 91%", "read-back",
                          "read-back 12%", "read-back 24%", "read-back 30%", "read-back 42%", "read-back 54%",
                          "read-back 60%", "read-back 72%", "read-back 84%", "read-back 90%", "read-back 100%", "ok"})
        lines.push_back(who + " " + l);
    return lines;
}

class Unattended : public EndToEnd {
protected:
    const std::vector<uint8_t> blank = std::vector<uint8_t>(sim::flash_bytes, 0xFF);

    void SetUp() override { make_image(0x32000 + payload_bytes); }

    std::vector<uint8_t> updated() { return flashed(blank, e2e::flash_part_offset); }

    // The station's output with its ports written as the model's, so that
    // the expectations below name the model's ports whatever the slot.
    e2e::Run station(const std::vector<std::string> &args, const e2e::RunOptions &opt = {})
    {
        e2e::Run r = testbed.run(args, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
        r.out = testbed.model_ports(r.out);
        return r;
    }

    // A model device's port as this testbed shows it to the tool.
    std::string at(const char *model) { return testbed.port(model); }
};

// Boot, flash, fallback, and one whose write is cut off by a power loss: each
// run is a single run's, byte for byte in its log; the summary names the
// failed one by its label.
TEST_F(Unattended, AllUpdatesEveryDeviceOnceAndNamesTheFailedOne)
{
    place({boot_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    place({fallback_pid, 1, {3}});
    place({flash_pid, 1, {4}});
    // Transfer 100 of the fourth device falls in its writing.
    sim::Fault cut{sim::FaultKind::power_cut, sim::Cmd::any, 100};
    cut.dev = 3;
    sim::inject(cut);
    std::string labels = testbed.write_file("labels", {});
    std::ofstream(labels) << "# port label\n" << at("1-1") << " slot-1\n\n" << at("1-4") << " slot-4  # the last one\n";
    std::string logs = testbed.temp_path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    for (const char *p : {"1-1", "1-2", "1-3", "1-4"})
        testbed.temp_path("logs/" + at(p) + ".log");
    e2e::Run r = station({"--all", "--labels", labels, "--log-dir", logs, image_path});
    const std::string single = std::string(update_head) + success;
    EXPECT_EQ(contents(logs + "/" + at("1-1") + ".log"), single);
    EXPECT_EQ(contents(logs + "/" + at("1-2") + ".log"), single);
    EXPECT_EQ(contents(logs + "/" + at("1-3") + ".log"), texts::fallback_erase + single);
    // Its cleanup erase of sector 0 goes nowhere: the device is gone.
    EXPECT_EQ(contents(logs + "/" + at("1-4") + ".log"), std::string(texts::init) + texts::erase_two +
                                              texts::first_steps(texts::write_4224, 4) + texts::write_err +
                                              texts::erase_one + texts::sector_0_not_erased);
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1 slot-1", {"boot"}));
    EXPECT_EQ(lines_of(r.out, "1-2"), update_lines("1-2"));
    EXPECT_EQ(lines_of(r.out, "1-3"), update_lines("1-3", {"erase", "erase 100%"}));
    // Where it failed, not the cleanup after it; and what that leaves.
    std::string verdict = "1-4 slot-4 FAILED in write at 19%: device left in an unknown state";
    EXPECT_EQ(lines_of(r.out, "1-4"),
              (std::vector<std::string>{"1-4 slot-4 check", "1-4 slot-4 erase", "1-4 slot-4 erase 50%",
                                        "1-4 slot-4 erase 100%", "1-4 slot-4 write", "1-4 slot-4 write 13%",
                                        "1-4 slot-4 erase", "1-4 slot-4 erase 100%", verdict, verdict}));
    EXPECT_TRUE(r.out.ends_with("3 updated, 1 failed\n" + verdict + "\n")) << r.out;
    EXPECT_EQ(r.status, failed);
    for (int dev = 0; dev < 4; dev++) {
        SCOPED_TRACE("device " + std::to_string(dev));
        // Once each: the boot device in both its identities.
        EXPECT_EQ(testbed.opens(dev), dev == 0 ? 2 : 1);
        if (dev < 3) {
            EXPECT_TRUE(same_flash(sim::model().devices[static_cast<size_t>(dev)].flash, updated()));
        }
        EXPECT_EQ(sim::model().devices[static_cast<size_t>(dev)].program_conflicts, 0u);
    }
}

// Labels with a C1 control, CSI as UTF-8 and as a raw byte: the plain lines
// show them escaped, as a word in a message is, and carry no byte that a
// terminal would act on; the record keeps the UTF-8 one as its JSON escape.
TEST_F(Unattended, ALabelWithAControlByteIsShownEscaped)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    std::string labels = testbed.write_file("labels", {});
    std::ofstream(labels) << at("1-1") << " a\xC2\x9B[2J\n" << at("1-2") << " b\x9B" "31m\n";
    std::string record = testbed.temp_path("records.jsonl");
    e2e::Run r = station({"--all", "--labels", labels, "--result", record, image_path});
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1 a\\xC2\\x9B[2J"));
    EXPECT_EQ(lines_of(r.out, "1-2"), update_lines("1-2 b\\x9B31m"));
    EXPECT_EQ(r.out.find_first_of("\x9B\xC2"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    std::string text = contents(record);
    EXPECT_NE(text.find(R"("label":"a\u009b[2J")"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\x9B\xC2"), std::string::npos) << text;
}

// A device that leaves the bus at its first erase prints no failure line of
// its own (its log ends with the erase's step); the station still tells where
// the run failed and what it left, from the run's events.
TEST_F(Unattended, ADeviceLostMidEraseShowsItsPhaseAndPercent)
{
    place({flash_pid, 1, {1}});
    sim::inject({sim::FaultKind::device_gone, sim::Cmd::sector_erase});
    std::string logs = testbed.temp_path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    testbed.temp_path("logs/" + at("1-1") + ".log");
    e2e::Run r = station({"--all", "--log-dir", logs, image_path});
    EXPECT_EQ(contents(logs + "/" + at("1-1") + ".log"), std::string(texts::init) + texts::erase_at(50) + "\n");
    const std::string verdict = "1-1 FAILED in erase at 50%: device left incomplete";
    EXPECT_EQ(lines_of(r.out, "1-1"), (std::vector<std::string>{"1-1 check", "1-1 erase", "1-1 erase 50%", verdict, verdict}));
    EXPECT_TRUE(r.out.ends_with("0 updated, 1 failed\n" + verdict + "\n")) << r.out;
    EXPECT_EQ(r.status, failed);
}

// A log directory the line's group can write, with a link to another file
// and a FIFO planted at two runs' log names: each is replaced by its run's
// own new log, never opened, so the linked file keeps its bytes and the
// station does not wait on the FIFO. A log left by an earlier run is
// replaced as well, and no temporary name stays behind.
TEST_F(Unattended, LogsReplaceWhatWasPlantedAtTheirNames)
{
    for (uint8_t port : {1, 2, 3})
        place({flash_pid, 1, {port}});
    std::vector<std::string> names;
    for (const char *p : {"1-1", "1-2", "1-3"})
        names.push_back(at(p) + ".log");
    std::vector<std::string> paths;
    for (const std::string &name : names)
        paths.push_back(testbed.temp_path("logs/" + name));
    std::string logs = testbed.temp_path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0775), 0);
    std::string kept = testbed.write_file("kept", {'k', 'e', 'p', 't', '\n'});
    ASSERT_EQ(symlink(kept.c_str(), paths[0].c_str()), 0);
    ASSERT_EQ(mkfifo(paths[1].c_str(), 0666), 0);
    std::ofstream(paths[2]) << "an earlier run\n";
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(30);
    e2e::Run r = station({"--all", "--log-dir", logs, image_path}, opt);
    EXPECT_TRUE(r.out.ends_with("3 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(kept), "kept\n");
    for (const std::string &path : paths) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        // Read only as a regular file: a FIFO left there would hold the test.
        ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(contents(path), std::string(update_head) + success) << path;
    }
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(logs))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(left, names);
    for (size_t dev = 0; dev < 3; dev++)
        EXPECT_TRUE(same_flash(sim::model().devices[dev].flash, updated())) << "device " << dev;
}

// Devices outside --ports get one line and not a single transfer.
TEST_F(Unattended, PortsLeavesTheOtherDevicesAlone)
{
    place({flash_pid, 1, {1}});
    place({boot_pid, 1, {2}});
    place({flash_pid, 1, {3}});
    e2e::Run r = station({"--all", "--ports", at("1-2"), image_path});
    EXPECT_EQ(lines_of(r.out, "1-1"), std::vector<std::string>{"1-1 ignored"});
    EXPECT_EQ(lines_of(r.out, "1-3"), std::vector<std::string>{"1-3 ignored"});
    EXPECT_EQ(lines_of(r.out, "1-2"), update_lines("1-2", {"boot"}));
    EXPECT_TRUE(r.out.ends_with("1 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    for (int dev : {0, 2}) {
        EXPECT_EQ(testbed.opens(dev), 0);
        EXPECT_EQ(sim::model().devices[static_cast<size_t>(dev)].transfers, 0u);
    }
}

// What a test does to a --watch as it goes: once `after` has appeared
// `times` times in the station's output, and ms more have passed, act.
struct Step {
    std::string after;
    int times;
    uint32_t ms;
    std::function<void(e2e::Testbed &)> act;
};

int count(const std::string &out, const std::string &what)
{
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
        n++;
    return n;
}

struct WatchCase {
    const char *name;
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> devices;  // ports, plugged in at ms
    std::vector<Step> steps;
    std::vector<int> opens;  // per device
    std::string summary;
    int status;
};

class Watch : public Unattended, public testing::WithParamInterface<WatchCase> {};

e2e::RunOptions stepping(e2e::Testbed &testbed, const std::vector<Step> &steps, std::string &out)
{
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(90);
    opt.on_out = [&out](std::string_view s) { out.append(s); };
    auto next = std::make_shared<size_t>(0);
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    opt.on_turn = [&testbed, &steps, &out, next, since] {
        if (*next >= steps.size())
            return;
        const Step &s = steps[*next];
        auto now = std::chrono::steady_clock::now();
        if (count(testbed.model_ports(out), s.after) < s.times) {
            *since = now;
            return;
        }
        if (now - *since < std::chrono::milliseconds(s.ms))
            return;
        s.act(testbed);
        ++*next;
        *since = now;
    };
    return opt;
}

TEST_P(Watch, UpdatesEachDeviceOncePerPlugging)
{
    const WatchCase &c = GetParam();
    for (const auto &[ports, at_ms] : c.devices)
        place({flash_pid, 1, ports}).appears_at_ms = at_ms;
    std::string out;
    std::string records = testbed.temp_path("records.jsonl");
    e2e::Run r = station({"--watch", "--result", records, image_path}, stepping(testbed, c.steps, out));
    EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out;
    // Every run appends its record, each an ok one.
    std::string lines = contents(records);
    int runs = 0;
    for (int opens : c.opens)
        runs += opens;
    EXPECT_EQ(count(lines, "\n"), runs) << lines;
    EXPECT_EQ(count(lines, "\"result\":\"ok\""), runs) << lines;
    EXPECT_EQ(r.status, c.status);
    for (size_t dev = 0; dev < c.opens.size(); dev++) {
        EXPECT_EQ(testbed.opens(static_cast<int>(dev)), c.opens[dev]) << "device " << dev;
        EXPECT_TRUE(same_flash(sim::model().devices[dev].flash, updated())) << "device " << dev;
    }
}

auto signal_of(int sig)
{
    return [sig](e2e::Testbed &t) { t.signal_run(sig); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Watch,
    testing::Values(
        WatchCase{"plugged_in_and_left_in_place_is_updated_once",
                  {{{1}, 500}},
                  {{"1-1 ok", 1, 10000, signal_of(SIGTERM)}},
                  {1},
                  "1 updated, 0 failed\n",
                  128 + SIGTERM},
        WatchCase{"unplugged_and_plugged_again_is_updated_again",
                  {{{1}, 0}},
                  {{"1-1 ok", 1, 0, [](e2e::Testbed &t) { t.unplug(0); }},
                   {"1-1 ok", 1, 1000, [](e2e::Testbed &t) { t.replug(0); }},
                   {"1-1 ok", 2, 0, signal_of(SIGHUP)}},
                  {2},
                  "2 updated, 0 failed\n",
                  128 + SIGHUP},
        WatchCase{"two_devices_plugged_0_2_s_apart_are_both_updated",
                  {{{1}, 500}, {{2}, 700}},
                  {{"1-1 ok", 1, 0, [](e2e::Testbed &) {}}, {"1-2 ok", 1, 0, signal_of(SIGINT)}},
                  {1, 1},
                  "2 updated, 0 failed\n",
                  128 + SIGINT}),
    case_name);

// A file's lines; none for a file that is not there yet.
int line_count(const std::string &path)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n++;
    return n;
}

// A standard output that its reader stops reading (a paused terminal, a
// stalled pipe or ssh session) holds up nothing: devices plugged in
// meanwhile are updated, and SIGTERM ends the station as ever.
TEST_F(Unattended, AStalledOutputHoldsUpNoDeviceAndNoStop)
{
    place({flash_pid, 1, {1}}).appears_at_ms = 500;
    place({boot_pid, 1, {2}}).appears_at_ms = 1500;
    std::string records = testbed.temp_path("records.jsonl");
    e2e::RunOptions opt;
    opt.out = e2e::Stdout::stalled;
    opt.limit = std::chrono::seconds(60);
    bool stopped = false;
    opt.on_turn = [&] {
        if (!stopped && line_count(records) == 2) {
            testbed.signal_run(SIGTERM);
            stopped = true;
        }
    };
    e2e::Run r = station({"--watch", "--result", records, image_path}, opt);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    std::string lines = contents(records);
    EXPECT_EQ(count(lines, "\"result\":\"ok\""), 2) << lines;
    for (size_t dev = 0; dev < 2; dev++)
        EXPECT_TRUE(same_flash(sim::model().devices[dev].flash, updated())) << "device " << dev;
}

// The pids of a process's children, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child; in >> child;)
        out.push_back(child);
    return out;
}

// What each of a process's descriptors names, by number.
std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> out;
    std::error_code ec;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        out[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), ec).string();
    return out;
}

// A station started with descriptors open (a caller's files, here 3 to 63,
// every other one from 65 to 199, and 251) hands none of them to a run: the
// run has its standard input (/dev/null), output and error (the station's
// pipe) and its events' end, the number it is given with --progress-fd, and
// nothing else the station held; whatever more it has it opened itself.
// Each descriptor the station opens for itself, its events' end among them,
// has one of the caller's just above it.
TEST_F(Unattended, ARunGetsOnlyItsStandardDescriptorsAndItsEvents)
{
    place({flash_pid, 1, {1}});
    std::string marker = testbed.write_file("inherited", {});
    e2e::RunOptions opt;
    opt.wrapper = {"bash", "-c",
                   "exec 251<\"$0\"; for ((fd = 65; fd < 200; fd += 2)); do eval \"exec $fd<\\\"\\$0\\\"\"; done; "
                   "exec \"$@\"",
                   marker};
    std::map<int, std::string> seen;
    std::string argv;
    opt.on_turn = [&] {
        pid_t st = testbed.run_pid();
        for (pid_t child : st > 0 && seen.empty() ? children_of(st) : std::vector<pid_t>{}) {
            std::string cmdline = contents("/proc/" + std::to_string(child) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            // Past its exec: the station's copy before it still holds everything.
            if (cmdline.find("--port") == std::string::npos)
                continue;
            argv = cmdline;
            seen = descriptors_of(child);
        }
    };
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(seen.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(argv, m, std::regex("--progress-fd ([0-9]+)"))) << argv;
    int events = std::stoi(m[1]);
    EXPECT_EQ(seen[0], "/dev/null");
    EXPECT_TRUE(seen[1].starts_with("pipe:")) << seen[1];
    EXPECT_EQ(seen[2], seen[1]);
    EXPECT_TRUE(seen[events].starts_with("pipe:")) << seen[events];
    EXPECT_NE(seen[events], seen[1]);
    for (const auto &[fd, what] : seen) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        if (fd > 0) {
            EXPECT_NE(what, "/dev/null");
        }
        EXPECT_NE(what, marker);
        EXPECT_NE(fd, 251);
    }
}

// A process's state letter and parent from /proc/PID/stat, and the CPU time
// it has used (user and system, in clock ticks); false once it has gone.
struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    long ticks = 0;
};

bool proc_stat(pid_t pid, ProcStat *ps)
{
    std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return false;
    // After the name: state, ppid, then fields 5 to 13, then utime and stime.
    std::istringstream rest(stat.substr(name_end + 2));
    long utime = 0, stime = 0;
    std::string skip;
    rest >> ps->state >> ps->ppid;
    for (int field = 5; field <= 13; field++)
        rest >> skip;
    rest >> utime >> stime;
    ps->ticks = utime + stime;
    return !rest.fail();
}

// A station's runs: its child processes.
std::vector<pid_t> runs_of(pid_t station)
{
    std::vector<pid_t> runs;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); station > 0 && !ec && it != end(it);
         it.increment(ec)) {
        pid_t pid = static_cast<pid_t>(atoi(it->path().filename().c_str()));
        ProcStat ps;
        if (pid > 0 && proc_stat(pid, &ps) && ps.ppid == station)
            runs.push_back(pid);
    }
    return runs;
}

void signal_runs(e2e::Testbed &t, int sig)
{
    for (pid_t run : runs_of(t.run_pid()))
        kill(run, sig);
}

// Whatever the caller's SIGCHLD, the station reaps its own runs: a failed
// update is counted failed and the station ends 255, never "updated".
TEST_F(Unattended, WithSigchldIgnoredAFailedRunStillCountsFailed)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    sim::Fault cut{sim::FaultKind::power_cut, sim::Cmd::any, 100};
    cut.dev = 1;
    sim::inject(cut);
    e2e::RunOptions opt;
    opt.ignored = {SIGCHLD};
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1"));
    EXPECT_TRUE(r.out.ends_with("1 updated, 1 failed\n1-2 FAILED in write at 19%: device left in an unknown state\n"))
        << r.out;
    EXPECT_EQ(r.status, failed);
}

// A run that something else killed is named as such, whatever it printed last.
TEST_F(Unattended, ARunKilledBySigkillFailsAsKilled)
{
    place({flash_pid, 1, {1}});
    std::string out;
    std::vector<Step> steps{{"1-1 write 43%", 1, 0, [](e2e::Testbed &t) { signal_runs(t, SIGKILL); }}};
    e2e::Run r = station({"--all", image_path}, stepping(testbed, steps, out));
    const std::string killed = "1-1 FAILED: the run was killed by SIGKILL\n";
    EXPECT_TRUE(r.out.ends_with("1-1 write 43%\n" + killed + "0 updated, 1 failed\n" + killed)) << r.out;
    EXPECT_EQ(r.status, failed);
}

// Started with one of the stop signals ignored (nohup, a script's
// background job), the station and its runs keep ignoring it, as a single
// run does: the signal mid-update changes nothing.
class IgnoredSignal : public Unattended, public testing::WithParamInterface<int> {};

TEST_P(IgnoredSignal, StaysIgnoredByTheStationAndItsRuns)
{
    const int sig = GetParam();
    place({flash_pid, 1, {1}});
    place({boot_pid, 1, {2}});
    std::string out;
    std::vector<Step> steps{{"1-1 write 43%", 1, 0, [sig](e2e::Testbed &t) {
                                 t.signal_run(sig);
                                 signal_runs(t, sig);
                             }}};
    e2e::RunOptions opt = stepping(testbed, steps, out);
    opt.ignored = {sig};
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1"));
    EXPECT_EQ(lines_of(r.out, "1-2"), update_lines("1-2", {"boot"}));
    EXPECT_TRUE(r.out.ends_with("\n2 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    for (size_t dev : {0u, 1u})
        EXPECT_TRUE(same_flash(sim::model().devices[dev].flash, updated())) << "device " << dev;
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredSignal, testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// After a stop the station only waits for its runs, however long they take:
// with its one run stopped (SIGSTOP), it uses next to no CPU. Its cost over
// the window is measured, not its speed: spinning costs a whole core. The
// window opens once the station has passed the stop on (it waits, untaken,
// for the stopped run) and lasts two seconds.
TEST_F(Unattended, AStoppingStationWaitsForAStoppedRunWithoutSpinning)
{
    place({flash_pid, 1, {1}});
    std::string out;
    pid_t station_pid = 0, run = 0;
    ProcStat before, after;
    auto window_start = std::chrono::steady_clock::now();
    auto window_end = window_start;
    RunHolds holds;
    int step = 0;
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(90);
    opt.on_out = [&out](std::string_view s) { out.append(s); };
    opt.on_turn = [&] {
        auto now = std::chrono::steady_clock::now();
        if (step == 0 && testbed.model_ports(out).find("1-1 write 13%") != std::string::npos) {
            station_pid = testbed.run_pid();
            std::vector<pid_t> runs = runs_of(station_pid);
            if (runs.size() != 1)
                return;
            run = runs[0];
            step = 1;
        } else if (step == 1 && holds.hold(run)) {
            testbed.signal_run(SIGTERM);
            step = 2;
        } else if (step == 2 && signal_pending(run, SIGTERM)) {
            proc_stat(station_pid, &before);
            window_start = now;
            step = 3;
        } else if (step == 3 && now - window_start >= std::chrono::seconds(2)) {
            proc_stat(station_pid, &after);
            window_end = now;
            holds.let_go();
            step = 4;
        }
    };
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_EQ(step, 4);
    long window_ticks = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - window_start).count() *
                        sysconf(_SC_CLK_TCK) / 1000;
    ASSERT_GT(window_ticks, 0);
    // 10 % of a core at the most: an idle station uses none at all, a spinning one all of it.
    EXPECT_LE((after.ticks - before.ticks) * 10, window_ticks)
        << "the station used " << after.ticks - before.ticks << " ticks of CPU in " << window_ticks;
    // Let go, the run takes the signal passed on to it, and stops by its own rules.
    const std::string stopped = "1-1 FAILED: interrupted, the flash is incomplete\n";
    EXPECT_TRUE(r.out.ends_with(stopped + "0 updated, 1 failed\n" + stopped)) << r.out;
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

// A second stop signal is passed on as the first was: the run, which took the
// first as a stop at its next safe point, dies of the second at once, with no
// end of its own to report, and the station ends by the signal. The run is
// held (RunHolds) before the first signal goes out, so that it cannot take the
// signal first, and until the signal waits for it; the second goes to the
// station only once the run has taken the first, so neither merges into the
// other.
TEST_F(Unattended, ASecondStopSignalEndsTheRunsAtOnce)
{
    place({flash_pid, 1, {1}});
    std::string out;
    pid_t run = 0;
    RunHolds holds;
    int step = 0;
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(90);
    opt.on_out = [&out](std::string_view s) { out.append(s); };
    opt.on_turn = [&] {
        if (step == 0 && testbed.model_ports(out).find("1-1 write 43%") != std::string::npos) {
            std::vector<pid_t> runs = runs_of(testbed.run_pid());
            if (runs.size() != 1)
                return;
            run = runs[0];
            step = 1;
        } else if (step == 1 && holds.hold(run)) {
            testbed.signal_run(SIGTERM);
            step = 2;
        } else if (step == 2 && signal_pending(run, SIGTERM)) {
            holds.let_go();
            step = 3;
        } else if (step == 3 && !signal_pending(run, SIGTERM)) {
            testbed.signal_run(SIGTERM);
            step = 4;
        }
    };
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_EQ(step, 4);
    const std::string killed = "1-1 FAILED: the run was killed by SIGTERM\n";
    EXPECT_TRUE(r.out.ends_with(killed + "0 updated, 1 failed\n" + killed)) << r.out;
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

// SIGINT to a watch mid-update stops each run at a command boundary, and
// each says what the flash needs and records it.
TEST_F(Unattended, ASigintMidUpdateStopsEveryRunOfAWatch)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    std::string out;
    bool let_go = false;
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(90);
    opt.on_out = [&out](std::string_view s) { out.append(s); };
    opt.on_turn = stop_mid_write(out, {"1-1", "1-2"}, SIGINT, &let_go);
    std::string records = testbed.temp_path("records.jsonl");
    e2e::Run r = station({"--watch", "--result", records, image_path}, opt);
    EXPECT_TRUE(let_go);
    const std::string stopped = " FAILED: interrupted, the flash is incomplete\n";
    EXPECT_TRUE(r.out.ends_with("0 updated, 2 failed\n1-1" + stopped + "1-2" + stopped)) << r.out;
    EXPECT_EQ(r.status, 128 + SIGINT);
    std::string lines = contents(records);
    EXPECT_EQ(count(lines, "\"result\":\"interrupted\""), 2) << lines;
    for (int dev : {0, 1})
        EXPECT_EQ(testbed.opens(dev), 1) << "device " << dev;
}

// --all --wait waits for the first device, then takes every one attached:
// here one plugged in once the station listens; one that found none says so.
TEST_F(Unattended, AllWithWaitUpdatesADevicePluggedInLater)
{
    place({flash_pid, 1, {1}}).appears_at_ms = e2e::held_off_ms;
    e2e::RunOptions opt;
    bool plugged = false;
    opt.on_turn = [&] {
        if (!plugged && testbed.listening(testbed.run_pid())) {
            testbed.bring_on(0);
            plugged = true;
        }
    };
    e2e::Run r = station({"--all", "--wait", "3", image_path}, opt);
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1"));
    EXPECT_TRUE(r.out.ends_with("\n1 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, updated()));
}

// Each run is given the station's --wait: a boot device that takes longer
// to come back than a run waits by itself is still followed and updated.
TEST_F(Unattended, AllPassesItsWaitOnToEachRun)
{
    place({boot_pid, 1, {1}}).reenumerate_ms = 2500;
    e2e::Run r = station({"--all", "--wait", "10", image_path});
    EXPECT_TRUE(r.out.ends_with("\n1 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, updated()));
}

// --all takes the devices of its first look: one plugged in once the first
// run has begun is left alone.
TEST_F(Unattended, AllTakesOnlyTheDevicesOfItsFirstLook)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    testbed.unplug(1);
    bool plugged = false;
    std::string said;
    e2e::RunOptions opt;
    opt.on_out = [&](std::string_view s) {
        said.append(s);
        if (!plugged && said.find(at("1-1") + " erase") != std::string::npos) {
            testbed.replug(1);
            plugged = true;
        }
    };
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_TRUE(plugged);
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1"));
    EXPECT_EQ(lines_of(r.out, "1-2"), std::vector<std::string>{});
    EXPECT_TRUE(r.out.ends_with("\n1 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(testbed.opens(1), 0);
    EXPECT_TRUE(same_flash(sim::model().devices[1].flash, blank));
}

// A run is the leader of a process group of its own: a Ctrl-C that the
// terminal sends to the station's group reaches the run only as the station
// passes it on, once the station has decided what a stop means.
TEST_F(Unattended, EachRunHasAProcessGroupOfItsOwn)
{
    place({flash_pid, 1, {1}});
    pid_t run_pid = 0, run_group = -1, station_group = -1;
    std::string said;
    e2e::RunOptions opt;
    opt.on_out = [&](std::string_view s) {
        said.append(s);
        if (run_pid != 0 || said.find(at("1-1") + " erase") == std::string::npos)
            return;
        pid_t station_pid = testbed.run_pid();
        std::ifstream children("/proc/" + std::to_string(station_pid) + "/task/" + std::to_string(station_pid) +
                               "/children");
        children >> run_pid;
        run_group = getpgid(run_pid);
        station_group = getpgid(station_pid);
    };
    e2e::Run r = station({"--all", image_path}, opt);
    EXPECT_TRUE(r.out.ends_with("\n1 updated, 0 failed\n")) << r.out;
    ASSERT_GT(run_pid, 0);
    EXPECT_EQ(run_group, run_pid);
    EXPECT_NE(run_group, station_group);
}

// A station killed outright (SIGKILL, which it cannot pass on) leaves no run
// going on unwatched: the kernel stops each run as one stop signal would,
// however many of the station's threads die after it, and the run's record,
// written once the station has gone, says so.
TEST_F(Unattended, AKilledStationLeavesNoRunGoingOn)
{
    place({flash_pid, 1, {1}});
    const std::string record = testbed.temp_path("records.jsonl");
    std::string out;
    std::vector<Step> steps{{"1-1 write 43%", 1, 0, [](e2e::Testbed &t) { t.signal_run(SIGKILL); }}};
    e2e::Run r = testbed.run({"--all", "--result", record, image_path}, stepping(testbed, steps, out));
    EXPECT_EQ(r.killed_by, SIGKILL) << r.out;
    // The run ends after its station: its record is the sign, the time only a guard.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30) * e2e::machine_factor();
    while (contents(record).find('\n') == std::string::npos && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string line = contents(record);
    EXPECT_NE(line.find("\"result\":\"interrupted\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"exit\":143"), std::string::npos) << line;
}

struct NoneCase {
    const char *name;
    std::vector<std::string> args;
    std::chrono::milliseconds waited;  // at least
};

class AllFindsNone : public Unattended, public testing::WithParamInterface<NoneCase> {};

TEST_P(AllFindsNone, SaysNoDeviceFound)
{
    const NoneCase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back(image_path);
    e2e::Run r = station(args);
    EXPECT_EQ(r.out, "no device found\n0 updated, 0 failed\n");
    EXPECT_EQ(r.status, failed);
    EXPECT_GE(r.took, c.waited);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllFindsNone,
                         testing::Values(NoneCase{"at_once", {"--all"}, std::chrono::milliseconds(0)},
                                         NoneCase{"after_its_wait", {"--all", "--wait", "1"},
                                                  std::chrono::milliseconds(1000)}),
                         case_name);

// A unit pulled out and another put in at the same port between two looks:
// the port never shows empty, only a new address. The new unit is updated.
TEST_F(Unattended, WatchUpdatesAUnitSwappedWithinOneLook)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {1}}).attached = false;
    std::string out;
    std::vector<Step> steps{{"1-1 ok", 1, 0,
                             [](e2e::Testbed &t) {
                                 t.unplug(0);
                                 t.replug(1);
                             }},
                            {"1-1 ok", 2, 0, signal_of(SIGTERM)}};
    e2e::RunOptions opt = stepping(testbed, steps, out);
    opt.limit = std::chrono::seconds(30);
    e2e::Run r = station({"--watch", image_path}, opt);
    std::vector<std::string> twice = update_lines("1-1");
    for (const std::string &l : update_lines("1-1"))
        twice.push_back(l);
    EXPECT_EQ(lines_of(r.out, "1-1"), twice);
    EXPECT_TRUE(r.out.ends_with("\n2 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 128 + SIGTERM);
    for (int dev : {0, 1}) {
        EXPECT_EQ(testbed.opens(dev), 1) << "device " << dev;
        EXPECT_TRUE(same_flash(sim::model().devices[static_cast<size_t>(dev)].flash, updated())) << "device " << dev;
    }
}

// More devices than the old fixed table held: every one is taken and named,
// here as ignored but for the one --ports names.
TEST_F(Unattended, AllTakesEveryDeviceAttached)
{
    constexpr uint8_t buses = 9, per_bus = 15;
    for (uint8_t bus = 1; bus <= buses; bus++) {
        for (uint8_t port = 1; port <= per_bus; port++)
            place({flash_pid, bus, {port}});
    }
    e2e::Run r = station({"--all", "--ports", at("1-1"), image_path});
    EXPECT_EQ(lines_of(r.out, "1-1"), update_lines("1-1"));
    for (uint8_t bus = 1; bus <= buses; bus++) {
        for (uint8_t port = bus == 1 ? 2 : 1; port <= per_bus; port++) {
            std::string p = std::to_string(bus) + "-" + std::to_string(port);
            EXPECT_EQ(lines_of(r.out, p), std::vector<std::string>{p + " ignored"});
        }
    }
    EXPECT_TRUE(r.out.ends_with("\n1 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(r.status, 0);
}

struct BadCase {
    const char *name;
    std::vector<std::string> args;  // before the image; LABELS, IMAGE: the fixture's files
    std::string line;               // printed; LABELS and IMAGE stand for their paths
};

class BadStation : public Unattended, public testing::WithParamInterface<BadCase> {};

// Each case one line and exit 255, before any USB: no run starts, and the
// boot device on the bus never sees a transfer.
TEST_P(BadStation, RefusesInOneLineBeforeAnyUsb)
{
    const BadCase &c = GetParam();
    sim::attach(boot_pid);
    std::string labels = testbed.write_file("labels", {});
    std::ofstream(labels) << c.name << "\n";
    std::string long_label(129, 'x');
    const std::map<std::string, std::string> files = {
        {"not_port_label", "1-1 slot-1\n1-2\n"},
        {"port_twice", "1-1 a\n1-2 b\n1-2 c\n"},
        {"label_too_long", "1-1 " + long_label + "\n"},
        {"nul_byte_in_a_label", std::string("1-1 slot-1\n1-2 slot\0-2\n", 22)},
    };
    if (files.count(c.name) != 0)
        std::ofstream(labels) << files.at(c.name);
    // With no writer, a FIFO would hold the station in its first read for good.
    if (std::string(c.name) == "labels_a_fifo") {
        ASSERT_EQ(unlink(labels.c_str()), 0);
        ASSERT_EQ(mkfifo(labels.c_str(), 0600), 0);
    }
    std::vector<std::string> args;
    std::string line = c.line;
    for (const std::string &a : c.args)
        args.push_back(a == "LABELS" ? labels : a == "MISSING" ? labels + ".missing" : a == "IMAGE" ? image_path : a);
    args.push_back(image_path);
    for (auto [word, path] : {std::pair{"LABELS", labels}, std::pair{"IMAGE", image_path}}) {
        if (size_t at = line.find(word); at != std::string::npos)
            line.replace(at, strlen(word), path);
    }
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(10);
    e2e::Run r = station(args, opt);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(sim::model().log.size(), 0u);
    EXPECT_EQ(testbed.opens(0), 0);
}

using namespace texts::station;

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStation,
    testing::Values(
        BadCase{"port_not_as_list_shows", {"--all", "--ports", "1-2,1-x"}, ports_bad("1-x")},
        BadCase{"port_named_twice", {"--watch", "--ports=1-2,1-3,1-2"}, ports_twice},
        BadCase{"labels_missing", {"--all", "--labels", "MISSING"},
                texts::station::cannot_read_labels("LABELS.missing", "No such file or directory")},
        BadCase{"labels_a_directory", {"--all", "--labels", "/"}, texts::station::cannot_read_labels("/", "Is a directory")},
        BadCase{"not_port_label", {"--all", "--labels", "LABELS"}, std::string("--labels LABELS") + labels_not_port_label},
        BadCase{"port_twice", {"--watch", "--labels", "LABELS"}, std::string("--labels LABELS") + labels_twice},
        BadCase{"label_too_long", {"--all", "--labels", "LABELS"}, std::string("--labels LABELS") + label_too_long},
        BadCase{"nul_byte_in_a_label", {"--all", "--labels", "LABELS"}, std::string("--labels LABELS") + labels_nul},
        BadCase{"labels_a_fifo", {"--watch", "--labels", "LABELS"},
                texts::station::cannot_read_labels("LABELS", "not a regular file")},
        BadCase{"all_and_port", {"--all", "--port", "1-1"}, texts::station::cannot_go_with("--all", "--port")},
        BadCase{"watch_and_verify", {"--watch", "--verify"}, texts::station::cannot_go_with("--watch", "--verify")},
        BadCase{"read_and_all", {"--read", "x.bin", "--all"}, texts::station::cannot_go_with("--all", "--read")},
        BadCase{"all_and_list", {"--all", "--list"}, texts::station::cannot_go_with("--all", "--list")},
        BadCase{"all_and_watch", {"--all", "--watch"}, texts::station::cannot_go_with("--watch", "--all")},
        BadCase{"log_dir_missing", {"--all", "--log-dir", "/nonexistent"}, log_dir_refused("/nonexistent")},
        BadCase{"log_dir_a_file", {"--watch", "--log-dir", "LABELS"}, log_dir_refused("LABELS")},
        BadCase{"result_the_image", {"--all", "--result", "IMAGE"}, texts::result_is_image("IMAGE")}),
    case_name);

}  // namespace
}  // namespace e2e_test
