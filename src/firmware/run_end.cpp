// One end for every mode, so that a stop by signal ends each of them alike.
#include "firmware/run_end.h"

#include <cstdio>

#include "device/stop.h"
#include "station/die_by_signal.h"

int end_run(int ret, const char *interrupted_line)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        if (interrupted_line != nullptr)
            puts(interrupted_line);
        fflush(stdout);
        die_by_signal(sig);
    }
    return ret < 0 ? -1 : 0;
}
