// The handlers of SIGINT, SIGTERM and SIGHUP: the first signal closes the
// stop gate, a second one ends the process.
#include "station/stop_signals.h"

#include <csignal>

#include "device/stop.h"

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in whichever thread the kernel picks, libusb's event thread included:
// it only sets the flag, or on a second signal ends the process at once.
// Sector 0 is programmed last, so dying here never leaves a device whose
// first sector vouches for a bootloader it does not hold.
void on_stop_signal(int sig)
{
    if (stop_signal() != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stop_by(sig);
}

}  // namespace

void stop_on_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals)
        sigaction(sig, &sa, nullptr);
}
