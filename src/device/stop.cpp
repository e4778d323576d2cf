// The stop flag set by SIGINT, SIGTERM and SIGHUP, and the gate that keeps
// new transfers from going out once it is set.
#include "device/stop.h"

#include <csignal>

namespace {

volatile sig_atomic_t stop_signo = 0;
bool cleanup_through = false;
bool refused = false;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in whichever thread the kernel picks, libusb's event thread included:
// it only sets the flag, or on a second signal ends the process at once.
// Sector 0 is programmed last, so dying here never leaves a device whose
// first sector vouches for a bootloader it does not hold.
void on_stop_signal(int sig)
{
    if (stop_signo != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stop_signo = sig;
}

}  // namespace

// A signal the tool was started with ignored (nohup, a script's background
// job) is the caller's choice and is kept: the handler only ever replaces
// another disposition, so the one queried here is still the inherited one
// however often this is called.
void stop_on_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals) {
        struct sigaction now = {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

int stop_signal()
{
    return stop_signo;
}

bool commands_stopped()
{
    bool stopped = stop_signo != 0 && !cleanup_through;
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
    stop_signo = 0;
    cleanup_through = false;
    refused = false;
}
