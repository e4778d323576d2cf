// Reading a run's progress from the lines the tool prints for an operator.
#include "station/child_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct line_phase {
    const char *starts;
    const char *phase;
    bool progress;  // "PREFIX N%]": a step, not a line
};

constexpr line_phase line_phases[] = {
    {"Waiting up to ", "wait", false},  {"init device ...", "check", false}, {"erase [", "erase", true},
    {"write addr [", "write", true},    {"verify ...", "read-back", false},
};

// N in "PREFIX N%]", or -1 when the segment is not that.
int progress_percent(const char *segment, const char *prefix)
{
    int percent = -1, end = 0;
    char form[40];
    snprintf(form, sizeof form, "%s%%d%%%%]%%n", prefix);
    if (sscanf(segment, form, &percent, &end) != 1 || end == 0 || segment[end] != '\0')
        return -1;
    return percent;
}

// The last line, cut to the verdict's room: no line of the tool is that long.
void keep_line(child_output *o)
{
    size_t n = std::min(strlen(o->segment), sizeof o->line - 1);
    memcpy(o->line, o->segment, n);
    o->line[n] = '\0';
}

// A segment is complete: it moves the phase, or it is a line.
bool take_segment(child_output *o)
{
    o->segment[o->segment_len] = '\0';
    o->segment_len = 0;
    for (const line_phase &lp : line_phases) {
        if (strncmp(o->segment, lp.starts, strlen(lp.starts)) != 0)
            continue;
        int percent = lp.progress ? progress_percent(o->segment, lp.starts) : -1;
        if (lp.progress && percent < 0)
            break;
        bool stepped = o->phase != lp.phase || o->percent != percent;
        o->phase = lp.phase;
        o->percent = percent;
        if (!lp.progress)
            keep_line(o);
        return stepped;
    }
    if (o->segment[0] != '\0')
        keep_line(o);
    return false;
}

// A progress step ends at its "%]", whatever follows it on the line.
bool ends_progress(const child_output *o)
{
    return o->segment_len >= 2 && o->segment[o->segment_len - 1] == ']' && o->segment[o->segment_len - 2] == '%';
}

}  // namespace

size_t read_output(child_output *o, const char *bytes, size_t n, bool *stepped)
{
    *stepped = false;
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c != '\r' && c != '\n' && o->segment_len + 1 < sizeof o->segment)
            o->segment[o->segment_len++] = c;
        if (c == '\r' || c == '\n' || ends_progress(o)) {
            *stepped = take_segment(o);
            return i + 1;
        }
    }
    return n;
}

void end_output(child_output *o)
{
    if (o->segment_len != 0)
        take_segment(o);
}
