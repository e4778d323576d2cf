// A scripted station for the live view's tests: each port runs the same steps
// three frames after the one above it; the second port fails mid-write.
#include "view_script.h"

#include <cstdio>

namespace {

// One stage of a scripted run, as a row shows it; percent is -1 in the stages that carry no
// percentage.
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
// 14 steps of 6300 ms make 88200 ms, the 88.2 s that the ok verdicts below and the screens in
// view_test.cpp spell out, so a step added or a frame_ms changed means changing those too.
constexpr int steps_count = sizeof steps / sizeof steps[0];
constexpr int port_lag_frames = 3;
constexpr unsigned frame_ms = 6300;  // the script's own time: ~86 s for a whole update

// The look does double duty: it styles the verdict, and a bad one makes script_view end that
// port's run early.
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

// Works each row out from frame alone, so nothing depends on the frame drawn before.
void script_view(int frame, station_view *v)
{
    v->count = script_ports;
    // The totals are counted afresh in the loop; without the reset they would add up over the
    // calls on the same view.
    v->updated = v->failed = v->running = 0;
    for (size_t i = 0; i < script_ports; ++i) {
        port_row &r = v->rows[i];
        int s = frame - static_cast<int>(i) * port_lag_frames;
        // A port whose turn has not come stays at the first step: at frame 0 the third port would
        // otherwise index steps at -6.
        s = s < 0 ? 0 : s;
        bool failed = ports[i].look == verdict_look::bad;
        // 8 counts entries of steps, the last of them write 40% at index 7, so it moves if steps
        // are put in before that. It also sets the failed row's time, 8 x 6300 ms = 50.4 s.
        int last = failed ? 8 : steps_count;  // the failing port stops at write 40%
        bool ended = s >= last;
        // Once ended, s may be past the table, so the row stays on the last step it reached.
        const step &now = steps[ended ? last - 1 : s];
        snprintf(r.port, sizeof r.port, "%s", ports[i].port);
        snprintf(r.label, sizeof r.label, "%s", ports[i].label);
        r.identity = now.identity;
        r.phase = now.phase;
        r.percent = now.percent;
        // The clock stops at last when the run ends, however many frames follow.
        r.elapsed_ms = static_cast<uint32_t>((ended ? last : s) * frame_ms);
        snprintf(r.verdict, sizeof r.verdict, "%s", ended ? ports[i].verdict : "");
        r.look = ended ? ports[i].look : verdict_look::plain;
        (ended ? failed ? v->failed : v->updated : v->running)++;
    }
}

namespace {

// Fills every field that script_view fills, so a reused row keeps nothing of its former unit in
// them.
void set_row(port_row *r, const char *port, const char *label, const char *identity, const char *phase,
             uint32_t elapsed_ms, const char *verdict, verdict_look look)
{
    snprintf(r->port, sizeof r->port, "%s", port);
    snprintf(r->label, sizeof r->label, "%s", label);
    r->identity = identity;
    r->phase = phase;
    // Only a row with no verdict and a phase starting with w gets a percentage: bench slots 14 and
    // 15 show 60, the failed write in slot 9 gets -1.
    r->percent = verdict[0] == '\0' && phase[0] == 'w' ? 60 : -1;
    r->elapsed_ms = elapsed_ms;
    snprintf(r->verdict, sizeof r->verdict, "%s", verdict);
    r->look = look;
}

}  // namespace

void script_bench(int, station_view *v)
{
    v->count = bench_slots;
    // Set by hand, not counted: these must agree with the branches in the loop, where index 8
    // fails, 13 and 14 run and the other twelve are ok.
    v->updated = 12;
    v->failed = 1;
    v->running = 2;
    for (size_t i = 0; i < bench_slots; ++i) {
        char port[8], label[16];
        snprintf(port, sizeof port, "1-%zu", i + 1);
        snprintf(label, sizeof label, "bay-%02zu", i + 1);
        port_row &r = v->rows[i];
        if (i == 8)
            set_row(&r, port, label, "flash", "write", 9900, "FAILED in write at 5%: device left in an unknown state",
                    verdict_look::bad);
        else if (i >= 13)
            set_row(&r, port, label, "flash", "write", 20000, "", verdict_look::plain);
        else
            set_row(&r, port, label, "flash", "read-back", 33800, "ok 33.8 s", verdict_look::good);
    }
}

void script_unplug(int frame, station_view *v)
{
    bool gone = frame >= unplug_frame;
    v->count = 3;
    // The ended runs stay counted after the third row passes to a new unit, so from unplug_frame
    // on the totals add up to 4 over 3 rows.
    v->updated = 2;
    v->failed = 1;
    v->running = gone ? 1 : 0;
    // An empty identity marks the unit as unplugged; phase, time and verdict stay as the run left
    // them.
    set_row(&v->rows[0], "1-1", "bay-1", gone ? "" : "flash", "read-back", 33800, "ok 33.8 s", verdict_look::good);
    set_row(&v->rows[1], "1-2", "bay-2", gone ? "" : "flash", "erase", 7000, "FAILED: no reply to erase",
            verdict_look::bad);
    if (gone)
        set_row(&v->rows[2], "1-3", "bay-3", "boot", "boot", 400, "", verdict_look::plain);
    else
        set_row(&v->rows[2], "1-3", "bay-3", "flash", "read-back", 34100, "ok 34.1 s", verdict_look::good);
}
