// The umockdev testbed: emulated USB device nodes whose devices are the
// simulated ones, and a runner for the real zimflash binary against them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "sim_device.h"

namespace e2e {

// Re-executes the program under libumockdev-preload once, so that the
// testbed's hotplug events reach libudev; the first call in main().
void enter_mock_environment(char **argv);

struct Run {
    int status = -1;  // exit status; 128 + N when killed by signal N
    int killed_by = 0;  // N when the child was killed by signal N (WIFSIGNALED), else 0
    std::string out;
    std::string err;
    bool timed_out = false;
    bool interrupted = false;  // the harness got SIGINT or SIGTERM
    std::chrono::milliseconds took{0};
};

// Where the child's standard output goes.
enum class Stdout {
    captured,     // a pipe the testbed reads into Run::out
    broken_pipe,  // a pipe whose reading end is closed: every write fails with EPIPE
    full_device,  // /dev/full: every write fails with ENOSPC
    stalled,      // a pipe filled to the brim before the child starts and never read: Run::out stays empty
    inherited,    // the harness's own standard input, output and error (a terminal, say); Run::out, err stay empty
};

struct RunOptions {
    std::chrono::milliseconds limit{60000};
    std::function<void(std::string_view)> on_out;  // stdout as it arrives
    std::function<void(std::string_view)> on_err;
    std::function<void(const std::string &)> on_bus;  // a device came onto or left the bus
    Stdout out = Stdout::captured;
    std::vector<int> closed_fds;  // of 0, 1 and 2: closed when the child starts
    std::vector<std::string> wrapper;  // words run in front of the binary, such as valgrind's
    std::vector<int> ignored;  // signals the child starts with ignored (SIG_IGN), as nohup leaves SIGHUP
    std::string program;       // run with args in place of the zimflash under test, found on PATH
    // A SIGTERM to the harness is passed on to the child, which then ends by
    // its own rules, in place of a kill; the child starts with SIGINT and
    // SIGQUIT at their defaults, for a harness that ignores them while a
    // terminal sends them to both.
    bool pass_stop = false;
    // The run's pauses taken on the testbed's clock (virtual_pauses.cpp):
    // for a run whose pacing of the device is not what the test looks at,
    // and whose guards and plugs the test keys to its progress, not to the
    // wall clock. The tool's own deadlines stay on the wall clock.
    bool virtual_pauses = false;
    // Called at every turn of the run loop, a few ms apart: a test that plugs
    // devices in and out, or stops the run, as time and output go on.
    std::function<void()> on_turn;
};

// One per process at a time. It resets the model; attach simulated devices
// with sim::attach before run(): each attached device is on the bus while
// it is attached and its appears_at_ms has passed, in the identity it has,
// and is replugged at a new address when it re-enumerates. Read the model
// only between runs.
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Runs the zimflash under test with args.
    Run run(const std::vector<std::string> &args, const RunOptions &opt = {});

    // One of several runs side by side: it starts at once, or, with after
    // set, once run number after has printed after_out (or has ended).
    struct Job {
        std::vector<std::string> args;
        int after = -1;
        std::string after_out = "";
    };
    // Runs them all, each its own process, under the same options and limit.
    std::vector<Run> run_all(const std::vector<Job> &jobs, const RunOptions &opt = {});

    // The port the tool names for a device placed at model port `model`
    // ("1-2.1": sim::Device's bus, then its ports): the testbed moves every
    // device to a bus and first port of this process's own, so that no other
    // harness has a device, or a lock, at that port. Every port a test gives
    // the tool or expects from it goes through here.
    std::string port(const std::string &model) const;
    // The other way round: text the tool printed, with every port of this
    // process's slot written as the model's port it stands for.
    std::string model_ports(const std::string &text) const;

    // Writes bytes to a file in the testbed's own temporary directory; returns its path.
    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes);
    // A path in that directory, removed with it: make a directory or a FIFO there.
    std::string temp_path(const std::string &name);

    // Requests from the tool that the emulation could not serve.
    std::vector<std::string> host_errors();

    // Pulls model device dev off the bus under the packet of the nth command
    // of this kind sent to it (1-based, resent packets counted too): that
    // transfer fails and is logged with the model's traffic, the node goes,
    // and nothing reaches the device after.
    void unplug_at(int dev, sim::Cmd cmd, int nth);

    // Takes model device dev off the bus, as a hand pulling it out; replug
    // puts it back, a new enumeration at the same port. Safe from on_turn.
    void unplug(int dev);
    void replug(int dev);
    // Puts model device dev on the bus now: one kept off it by held_off_ms
    // (in appears_at_ms, or in reenumerate_ms for its return from the boot
    // download) comes at the moment the run is where the test wants it.
    // Safe from on_turn.
    void bring_on(int dev);
    // Whether process pid listens for uevents in this testbed: the library
    // context it keeps open (a station's, a --wait's) is started, so a
    // device that comes from now on reaches it as a hotplug. Safe from on_turn.
    bool listening(pid_t pid);
    // A uevent for a device of another subsystem, sent to every listener:
    // the library's monitor filters it out unread, so it exercises the
    // sending (listeners that start and end meanwhile) and nothing else.
    // Safe from on_turn.
    void send_other_uevent();
    // Sends sig to the first run of the run under way, as a terminal would.
    void signal_run(int sig);
    // The process of that first run, or 0 before it starts and once it has
    // ended: a station's runs are its children. Safe from on_turn.
    pid_t run_pid();

    // How often the tool opened the node of model device dev, over all its enumerations.
    int opens(int dev);

    // The device nodes' files in the testbed: what the tool writes into one
    // lands there.
    std::vector<std::string> node_files();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string zimflash_binary();

// A sim::Device's appears_at_ms or reenumerate_ms that keeps it off the bus
// until the test calls Testbed::bring_on (or the run's limit ends the run).
constexpr uint32_t held_off_ms = UINT32_MAX;

// How much slower than an idle machine this one runs the tests: the load per
// core the tests may use (the cores this process may run on, at most
// ZIMFLASH_JOBS), at least 1, taken once. The load is the larger of the last
// minute's average and the tasks runnable now, which a load that has just
// begun shows at once. Every run's limit is a guard and is multiplied by it,
// as is every other guard of a test, so that a loaded or small machine fails
// no test that an idle one passes.
int machine_factor();

}  // namespace e2e
