// A scripted station for the live view's tests: each port runs the same steps
// three frames after the one above it; the second port fails mid-write.
#include "view_script.h"

#include <cstdio>

namespace {

struct step {
    const char *identity;
    const char *phase;
    int percent;
};

constexpr step steps[] = {
    {"", "wait", -1},           {"boot", "boot", -1},       {"flash", "check", -1},      {"flash", "erase", 0},
    {"flash", "erase", 100},    {"flash", "write", 0},      {"flash", "write", 20},      {"flash", "write", 40},
    {"flash", "write", 60},     {"flash", "write", 80},     {"flash", "write", 100},     {"flash", "read-back", 30},
    {"flash", "read-back", 60}, {"flash", "read-back", 100},
};
constexpr int steps_count = sizeof steps / sizeof steps[0];
constexpr int port_lag_frames = 3;
constexpr unsigned frame_ms = 6300;  // the script's own time: ~86 s for a whole update

struct script_port {
    const char *port;
    const char *label;
    const char *verdict;
    verdict_look look;
};

// The third label is longer than a narrow terminal is wide.
constexpr script_port ports[script_ports] = {
    {"1-1", "slot-1", "ok 88.2 s", verdict_look::good},
    {"1-4.2", "slot-2", "FAILED: write timed out at 0x0001f000, after 3 tries", verdict_look::bad},
    {"2-1.3.4", "rack-b-shelf-4-left-bay-with-a-label-long-enough-to-cut", "ok 88.2 s", verdict_look::good},
};

}  // namespace

void script_view(int frame, station_view *v)
{
    v->count = script_ports;
    v->updated = v->failed = v->running = 0;
    for (size_t i = 0; i < script_ports; ++i) {
        port_row &r = v->rows[i];
        int s = frame - static_cast<int>(i) * port_lag_frames;
        s = s < 0 ? 0 : s;
        bool failed = ports[i].look == verdict_look::bad;
        int last = failed ? 8 : steps_count;  // the failing port stops at write 40%
        bool ended = s >= last;
        const step &now = steps[ended ? last - 1 : s];
        snprintf(r.port, sizeof r.port, "%s", ports[i].port);
        snprintf(r.label, sizeof r.label, "%s", ports[i].label);
        r.identity = now.identity;
        r.phase = now.phase;
        r.percent = now.percent;
        r.elapsed_ms = static_cast<uint32_t>((ended ? last : s) * frame_ms);
        snprintf(r.verdict, sizeof r.verdict, "%s", ended ? ports[i].verdict : "");
        r.look = ended ? ports[i].look : verdict_look::plain;
        (ended ? failed ? v->failed : v->updated : v->running)++;
    }
}
