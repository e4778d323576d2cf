// The tool's one way to wait: a plain sleep of the calling thread.
#include "device/pause.h"

#include <time.h>

void pause_ms(uint32_t ms)
{
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal must not cut a retry pause short: the device's budgets assume the full wait.
    while (nanosleep(&left, &left) != 0) {
    }
}
