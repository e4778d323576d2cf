// One end for every mode, so that a stop by signal ends each of them alike.
#include "cli/run_end.h"

#include <cstdio>
#include <string>

#include "ledger/say.h"
#include "device/stop.h"
#include "cli/progress_out.h"
#include "cli/result_record.h"
#include "process/die_by_signal.h"

namespace {

constexpr int exit_failed = 255;  // main's -1 as a shell sees it
constexpr int exit_by_signal_base = 128;

// The record and the last event report the same end, with the same last line.
// A record that --result asked for and that is not on disk fails the run,
// which its last event then reports with the line that says so: a front end
// must not count a unit whose record is lost as updated. 0, or -1 then.
int tell_the_end(int ret, int sig)
{
    int exit_status = sig != 0 ? exit_by_signal_base + sig : ret < 0 ? exit_failed : 0;
    std::string last_line = said_last_line();
    std::string lost_line;
    bool recorded = result_record_end(exit_status, sig, last_line, &lost_line) == 0;
    if (!recorded && sig == 0)
        exit_status = exit_failed;
    progress_end(exit_status, sig, recorded ? last_line : lost_line, !recorded && sig == 0);
    return recorded ? 0 : -1;
}

}  // namespace

int end_run(int ret, const char *interrupted_line)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        if (interrupted_line != nullptr)
            say_line(interrupted_line);
        fflush(stdout);
        tell_the_end(ret, sig);
        die_by_signal(sig);
    }
    return tell_the_end(ret, 0) < 0 || ret < 0 ? -1 : 0;
}
