// A scripted station for the live view's tests: each port runs the same steps
// three frames after the one above it; the second port fails mid-write.
#include "view_script.h"

#include <cstdio>
#include <cstring>

namespace {

struct step {
    const char *identity;
    const char *phase;
    int percent;
};

constexpr step steps[] = {
    {"", "wait", -1},        {"boot", "boot", -1},     {"flash", "check", -1},   {"flash", "erase", 0},
    {"flash", "erase", 100}, {"flash", "write", 0},    {"flash", "write", 20},   {"flash", "write", 40},
    {"flash", "write", 60},  {"flash", "write", 80},   {"flash", "write", 100},  {"flash", "read-back", 30},
    {"flash", "read-back", 60}, {"flash", "read-back", 100},
};
constexpr int steps_count = sizeof steps / sizeof steps[0];
constexpr int port_lag_frames = 3;
constexpr unsigned frame_ms = 6300;  // the script's own time: ~86 s for a whole update

struct script_port {
    const char *port;
    const char *label;
    const char *verdict;
};

// The third label is longer than a narrow terminal is wide.
constexpr script_port ports[script_ports] = {
    {"1-1", "slot-1", "ok 88.2 s"},
    {"1-4.2", "slot-2", "FAILED: write timed out at 0x0001f000, after 3 tries"},
    {"2-1.3.4", "rack-b-shelf-4-left-bay-with-a-label-long-enough-to-cut", "ok 88.2 s"},
};

}  // namespace

void script_rows(int frame, port_row (&rows)[script_ports]) {
    for (size_t i = 0; i < script_ports; ++i) {
        port_row &r = rows[i];
        int s = frame - static_cast<int>(i) * port_lag_frames;
        s = s < 0 ? 0 : s;
        bool failed = ports[i].verdict[0] == 'F';
        int last = failed ? 8 : steps_count;  // the failing port stops at write 40%
        const step &now = steps[s < last ? s : last - 1];
        snprintf(r.port, sizeof r.port, "%s", ports[i].port);
        snprintf(r.label, sizeof r.label, "%s", ports[i].label);
        r.identity = now.identity;
        r.phase = now.phase;
        r.percent = now.percent;
        r.elapsed_ms = static_cast<uint32_t>((s < last ? s : last) * frame_ms);
        snprintf(r.verdict, sizeof r.verdict, "%s", s >= last ? ports[i].verdict : "");
    }
}

const char *script_footer(int frame) {
    return frame >= script_last_frame ? "2 updated, 1 failed\n1-4.2 slot-2 FAILED: write timed out at 0x0001f000, after 3 tries" : "";
}
