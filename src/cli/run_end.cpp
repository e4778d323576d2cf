// One end for every mode, so that a stop by signal ends each of them alike.
#include "cli/run_end.h"

#include <cstdio>
#include <string>

#include "device/stop.h"
#include "cli/last_line.h"
#include "cli/progress_out.h"
#include "cli/result_record.h"
#include "port/die_by_signal.h"

namespace {

constexpr int exit_failed = 255;  // main's -1 as a shell sees it
constexpr int exit_by_signal_base = 128;

// The record and the last event tell the same end, with the same last line.
void tell_the_end(int ret, int sig)
{
    int exit_status = sig != 0 ? exit_by_signal_base + sig : ret < 0 ? exit_failed : 0;
    std::string last_line = last_line_stop();
    result_record_end(exit_status, sig, last_line);
    progress_end(exit_status, sig, last_line);
}

}  // namespace

int end_run(int ret, const char *interrupted_line)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        if (interrupted_line != nullptr)
            puts(interrupted_line);
        fflush(stdout);
        tell_the_end(ret, sig);
        die_by_signal(sig);
    }
    tell_the_end(ret, 0);
    return ret < 0 ? -1 : 0;
}
