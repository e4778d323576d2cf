// The handlers of SIGINT, SIGTERM and SIGHUP: the first signal closes the
// stop gate, a second one ends the process.
#include "process/stop_signals.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

#include "device/stop.h"

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The file a second signal removes: the buffer is written only while the flag
// is clear, so that the handler never reads a path half copied.
char removal_path[PATH_MAX];
std::atomic<bool> removal_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by the signal handler");

// A station's run asks for SIGTERM at its station's death. A killed station's
// threads die one by one, and the kernel sends the signal again as it hands
// the run on from each, to whichever of the run's threads is free: once the
// station has gone, that signal stops the run, and never counts as a second.
volatile sig_atomic_t death_signal = 0;
volatile sig_atomic_t parent_at_start = 0;

bool parent_died_again(int sig)
{
    return sig == death_signal && getppid() != parent_at_start;
}

// Runs in whichever thread the kernel picks, libusb's event thread included:
// it only sets the flag, or on a second signal ends the process at once,
// with no more than an unlink on the way out. Sector 0 is programmed last,
// so dying here never leaves a device whose first sector vouches for a
// bootloader it does not hold.
void on_stop_signal(int sig)
{
    if (stop_by(sig) != 0 && !parent_died_again(sig)) {
        if (removal_armed.load())
            unlink(removal_path);
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

}  // namespace

bool inherited_ignored(int sig)
{
    struct sigaction now = {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The handler only ever replaces another disposition, so the one that
// inherited_ignored queries is still the inherited one however often this is
// called.
void stop_on_signals()
{
    int asked = 0;
    death_signal = prctl(PR_GET_PDEATHSIG, &asked) == 0 ? asked : 0;
    parent_at_start = getppid();
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals) {
        if (!inherited_ignored(sig))
            sigaction(sig, &sa, nullptr);
    }
}

void remove_on_second_signal(const char *path)
{
    removal_armed.store(false);
    size_t len = path == nullptr ? sizeof removal_path : strlen(path);
    if (len >= sizeof removal_path)
        return;
    memcpy(removal_path, path, len + 1);
    removal_armed.store(true);
}

void stop_signals_reset()
{
    remove_on_second_signal(nullptr);
}
