// The unit tests' stand-ins, linked in place of the tool's own: a pause
// advances virtual time and is recorded between the transfers it separates,
// the clock reads virtual time, and the end by a signal is recorded instead
// of ending the test process (in a run the code under test started, it ends
// that process with the status a shell would see).
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ledger/pause.h"
#include "process/die_by_signal.h"
#include "sim_device.h"

namespace pause_hooks {
std::function<void(uint32_t ms)> on_pause;
}

namespace clock_hooks {
std::function<void()> on_read;
}

namespace die_hooks {
bool exits = false;
}

void pause_ms(uint32_t ms)
{
    if (pause_hooks::on_pause)
        pause_hooks::on_pause(ms);
    sim::advance(ms);
}

uint64_t now_ms()
{
    if (clock_hooks::on_read)
        clock_hooks::on_read();
    return sim::model().now_ms;
}

void die_by_signal(int sig)
{
    sim::model().died_of_signal = sig;
    // exit, not the signal itself: the run's atexit cleanups (its lock
    // directory) go with it, and the station reads the same 128 + N.
    if (die_hooks::exits) {
        fflush(stdout);
        exit(128 + sig);
    }
}
