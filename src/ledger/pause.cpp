// The tool's one way to wait: a plain sleep of the calling thread.
#include "ledger/pause.h"

#include <cerrno>
#include <sys/prctl.h>
#include <time.h>

namespace {

// The kernel may end a sleep late by the thread's timer slack, 50 us unless
// set: over the 1700 pauses of a whole-image update that was a third of the
// time the tool spent above its pauses. One wake-up per 50 ms needs no slack.
constexpr unsigned long pause_slack_ns = 1;

}  // namespace

void pause_ms(uint32_t ms)
{
    static bool slack_set = false;
    if (!slack_set) {
        prctl(PR_SET_TIMERSLACK, pause_slack_ns, 0, 0, 0);
        slack_set = true;
    }
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal must not cut a retry pause short: the device's budgets assume the full wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
