// One end for every mode, so that a stop by signal ends each of them alike.
#include "cli/run_end.h"

#include <cstdio>

#include "device/stop.h"
#include "cli/result_record.h"
#include "port/die_by_signal.h"

int end_run(int ret, const char *interrupted_line)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        if (interrupted_line != nullptr)
            puts(interrupted_line);
        fflush(stdout);
        result_record_end(ret, sig);
        die_by_signal(sig);
    }
    result_record_end(ret, 0);
    return ret < 0 ? -1 : 0;
}
