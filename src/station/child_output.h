// What a port's run is doing, read from its output as it comes: the phase,
// its percent, and the last line that is not progress (the run's verdict).
#pragma once

#include <cstddef>

#include "station/station_view.h"

// Longer segments are cut: no line of the tool comes near.
constexpr size_t segment_bytes_max = 256;

struct child_output {
    const char *phase = "";  // "wait", "check", "erase", "write", "read-back", or "" before any
    int percent = -1;        // within the phase; -1 when it shows none
    char line[verdict_bytes_max] = "";  // the last line that is not progress
    char segment[segment_bytes_max] = "";  // the one being read
    size_t segment_len = 0;
};

// Reads bytes up to the end of the next segment: a line, a "\r" progress step
// ("\rerase [50%]"), or a progress step's "%]" with text after it. Returns how
// many bytes it took; *stepped tells whether the phase or percent moved.
size_t read_output(child_output *o, const char *bytes, size_t n, bool *stepped);
// The output has ended: text left without its newline is the last line.
void end_output(child_output *o);
