// What a port's run reports to the station on its events pipe (--progress-fd),
// read as it comes: the phase and percent under way, and at the end how the
// run ended, where, and the state it left the device in.
#pragma once

#include <cstddef>

#include "ledger/run_words.h"
#include "station/station_limits.h"

// The tool's events are short; a longer line is none of them and is skipped.
constexpr size_t event_line_bytes_max = 8192;

struct run_report {
    const char *phase = "";  // as the row shows it: "wait", "boot", "check", "erase", "write", "read-back", or ""
    int percent = -1;        // within the phase; -1 while it shows none
    bool ended = false;      // the result came
    run_result result = run_result::failed;
    const char *failed_phase = "";  // where the run failed, as the row names it, or ""
    int failed_percent = -1;
    bool busy = false;  // refused: another process holds the port
    device_state state = device_state::unknown;
    char failure[verdict_bytes_max] = "";  // the failure as the run's message gives it, cut to the room
    char line[event_line_bytes_max] = "";  // the event being read
    size_t line_len = 0;
    bool line_over = false;  // the line being read is longer than the room
};

// Reads bytes up to the end of the next event line. Returns how many it took;
// *stepped says whether the phase or percent moved.
size_t read_report(run_report *r, const char *bytes, size_t n, bool *stepped);
