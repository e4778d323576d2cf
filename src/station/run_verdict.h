// How a port's run ended, as the station names it: the outcome the station
// counts, and the verdict its row and summary show.
#pragma once

#include <cstddef>
#include <cstdint>

#include "station/child.h"
#include "station/run_report.h"

enum class run_outcome : uint8_t {
    none,     // no run has ended at the port
    ok,       // updated
    failed,   // a run that did not update the device, or could not start
    ignored,  // outside --ports: no run
    busy,     // another process (a second station) holds the port: its run, not this one's
};

// The one decision: an exit status of 0 is an update; a run that ended
// without telling its result is named by its status; else its result says
// where it failed and what it left. status: as a shell sees it.
run_outcome run_verdict(int status, const run_report &r, uint32_t elapsed_ms, char *verdict, size_t verdict_bytes);
// The row's verdict from how the run ended: ok only when its exit status is
// known and is 0. A status the station lost, and a run killed by a signal
// before it reported its result (SIGKILL, a second Ctrl-C), are named as
// such; otherwise the run's own verdict stands, as run_verdict gives it (a
// run asked to stop reports its result, then ends by that signal as a single
// run does).
run_outcome end_verdict(const run_end &end, const run_report &r, uint32_t elapsed_ms, char *verdict,
                        size_t verdict_bytes);
