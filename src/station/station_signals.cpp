// A station stops on its first signal: it takes no new device, passes the
// signal to each run, and waits for them; every later signal is passed on too,
// so a second Ctrl-C ends the runs at once, as it ends a single run.
#include "station/station_signals.h"

#include "process/stop_signals.h"

namespace {

volatile sig_atomic_t first_signo = 0;
volatile sig_atomic_t last_signo = 0;
volatile sig_atomic_t signals_seen = 0;
sigset_t open_mask;
constexpr int station_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig)
{
    if (first_signo == 0)
        first_signo = sig;
    last_signo = sig;
    signals_seen = signals_seen + 1;
}

}  // namespace

void station_signals_catch()
{
    // Left ignored by the caller, SIGCHLD would have the kernel reap each run
    // itself, and its exit status, the station's verdict, would be lost.
    signal(SIGCHLD, SIG_DFL);
    sigset_t blocked;
    sigemptyset(&blocked);
    // A signal left ignored stays so, and every run inherits that through its exec.
    for (int sig : station_signals) {
        if (!inherited_ignored(sig))
            sigaddset(&blocked, sig);
    }
    sigprocmask(SIG_BLOCK, &blocked, &open_mask);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_mask = blocked;
    for (int sig : station_signals) {
        if (sigismember(&blocked, sig) != 1)
            continue;
        sigaction(sig, &sa, nullptr);
        sigdelset(&open_mask, sig);
    }
}

const sigset_t *station_open_mask()
{
    return &open_mask;
}

int station_stop_signal()
{
    return first_signo;
}

uint32_t station_signal_count()
{
    return static_cast<uint32_t>(signals_seen);
}

int station_last_signal()
{
    return last_signo;
}
