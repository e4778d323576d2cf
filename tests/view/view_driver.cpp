// The live view under test: draws the scripted station's frames, 40 ms apart,
// up to a given frame, then keeps redrawing that frame (as the station does)
// until its time is up, with only its first HOLD-ROWS rows when given (a
// drawing shorter than the one before); then the last drawing, without the
// totals, as the station leaves it. "view_open 0" and exit 3 when there is
// no view. --bench and --unplug draw the other scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "view_script.h"

namespace {

constexpr useconds_t frame_pause_us = 40000;
// The station's fastest redraw: 10 a second.
constexpr useconds_t hold_pause_us = 100000;

}  // namespace

// view_driver [--bench|--unplug] LAST-FRAME HOLD-MS [HOLD-ROWS]
int main(int argc, char **argv)
{
    void (*script)(int, station_view *) = script_view;
    size_t rows = script_ports;
    if (argc > 1 && strcmp(argv[1], "--bench") == 0) {
        script = script_bench;
        rows = bench_slots;
    }
    if (argc > 1 && strcmp(argv[1], "--unplug") == 0)
        script = script_unplug;
    if (script != script_view) {
        argc--;
        argv++;
    }
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: view_driver [--bench|--unplug] LAST-FRAME HOLD-MS [HOLD-ROWS]\n");
        return 2;
    }
    int last = atoi(argv[1]);
    long holds = atol(argv[2]) / (hold_pause_us / 1000);
    size_t hold_rows = argc == 4 ? static_cast<size_t>(atoi(argv[3])) : rows;
    hold_rows = hold_rows < rows ? hold_rows : rows;
    auto v = std::make_unique<station_view>();
    if (!view_open(v.get())) {
        printf("view_open 0\n");
        return 3;
    }
    for (int f = 0; f <= last; ++f) {
        script(f, v.get());
        view_draw(v.get());
        usleep(frame_pause_us);
    }
    v->count = hold_rows;
    for (long i = 0; i < holds; ++i) {
        view_draw(v.get());
        usleep(hold_pause_us);
    }
    v->totals = false;
    view_draw(v.get());
    view_close(v.get());
    printf("view closed\n");
    return 0;
}
