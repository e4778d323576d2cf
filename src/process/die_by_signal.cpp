// The tool's end after a stop: the signal's default action, so that a shell
// sees 128 + the signal number, as for a tool that did not catch it.
#include <csignal>

#include "process/die_by_signal.h"

void die_by_signal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}
