// The unit tests' entry: the suite in the first process only. The code under
// test starts a station's runs as /proc/self/exe, which here is this binary:
// a run started so must never run the suite again, or one fault in the
// station would have every run start a suite of its own, and so on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "device/stop.h"
#include "harness.h"
#include "sim_device.h"

namespace {

// The most devices a stopping run's world is given.
constexpr unsigned long stopping_run_devices_max = 16;
// A guard only: the station passes its stop on as soon as it takes it, and
// just a station that never does keeps its run waiting this long.
constexpr timespec stop_guard = {20, 0};
// Signals other than the stop that may end the run's wait before it comes.
constexpr int hold_wakes_max = 16;

// A run's first pause comes after its first transfer, so the tool's stop
// handlers are in place: the station is stopped from here, and the run waits
// for the stop the station passes on, then goes on by the tool's own rules.
void stop_the_station(uint32_t)
{
    static bool stopped = false;
    if (stopped)
        return;
    stopped = true;
    sigset_t stops, open;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &open);
    kill(getppid(), SIGINT);
    for (int i = 0; i < hold_wakes_max && stop_signal() == 0; i++) {
        if (ppoll(nullptr, 0, &stop_guard, &open) == 0)
            break;
    }
    sigprocmask(SIG_SETMASK, &open, nullptr);
    if (stop_signal() == 0)
        fprintf(stderr, "unit_tests: the station passed no stop on to its run\n");
}

// A run that the code under test started: the tool, in this process's own
// world, empty but where the test asked for a stopping run's devices.
int run_started_by_the_tool(int argc, char **argv)
{
    die_hooks::exits = true;
    if (const char *devices = getenv(harness::stopping_run_variable)) {
        unsigned long n = strtoul(devices, nullptr, 10);
        for (unsigned long i = 0; i < n && i < stopping_run_devices_max; i++)
            sim::attach(sim::flash_pid);
        pause_hooks::on_pause = stop_the_station;
    }
    return zimflash_main(argc, argv);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *depth = getenv(harness::child_depth_variable);
    if (depth == nullptr) {
        // Every process started from here on knows that it is a child.
        setenv(harness::child_depth_variable, "0", 1);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (strcmp(depth, "0") != 0) {
        fprintf(stderr, "unit_tests: a child of a child of the test suite (%s=%s): ended at once\n",
                harness::child_depth_variable, depth);
        return harness::child_refused_status;
    }
    // A process it starts in turn ends at once.
    setenv(harness::child_depth_variable, "1", 1);
    return run_started_by_the_tool(argc, argv);
}
