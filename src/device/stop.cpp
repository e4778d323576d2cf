// The stop flag that the signal handlers set, and the gate that keeps new
// transfers from going out once it is set.
#include "device/stop.h"

#include <csignal>

namespace {

volatile sig_atomic_t stop_signo = 0;
bool cleanup_through = false;

}  // namespace

void stop_by(int sig)
{
    stop_signo = sig;
}

int stop_signal()
{
    return stop_signo;
}

bool commands_stopped()
{
    return stop_signo != 0 && !cleanup_through;
}

void stop_let_cleanup_through()
{
    cleanup_through = true;
}

void stop_reset()
{
    stop_signo = 0;
    cleanup_through = false;
}
