// Scripted stations for the live view's tests: three ports that go through
// every phase, one frame at a time, to their verdicts; a bench of fifteen
// with one failure; units unplugged after their runs.
#pragma once

#include <cstddef>

#include "station/station_view.h"

constexpr size_t script_ports = 3;
// A frame with each kind of row: the read-back at 60%, a verdict, the write at 20%.
constexpr int script_mid_frame = 12;
// The first frame where every port has its verdict.
constexpr int script_last_frame = 24;

// The view at frame (0 .. script_last_frame): its rows and its totals.
void script_view(int frame, station_view *v);

// Fifteen slots, all drawn at every frame: twelve ok, two writing, one
// failed, the ninth.
constexpr size_t bench_slots = 15;
void script_bench(int frame, station_view *v);

// Three ports that have ended, ok, failed and ok; from unplug_frame on, the
// first two units are unplugged and a new unit at the third starts its run.
constexpr int unplug_frame = 3;
void script_unplug(int frame, station_view *v);
