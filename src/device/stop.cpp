// The stop flag that the signal handlers set, and the gate that keeps new
// transfers from going out once it is set.
#include "device/stop.h"

#include <atomic>

namespace {

// Atomic, so that two signals handled at once in two threads (libusb's event
// thread takes signals too) cannot both pass for the first.
std::atomic<int> stop_signo{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by the signal handler");
bool cleanup_through = false;
bool refused = false;

}  // namespace

int stop_by(int sig)
{
    return stop_signo.exchange(sig);
}

int stop_signal()
{
    return stop_signo.load();
}

bool commands_stopped()
{
    bool stopped = stop_signo.load() != 0 && !cleanup_through;
    if (stopped)
        refused = true;
    return stopped;
}

bool refused_by_stop()
{
    return refused;
}

void stop_let_cleanup_through()
{
    cleanup_through = true;
}

void stop_reset()
{
    stop_signo.store(0);
    cleanup_through = false;
    refused = false;
}
