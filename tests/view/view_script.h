// A scripted station for the live view's tests: three ports that go through
// every phase, one frame at a time, to their verdicts and the summary.
#pragma once

#include <cstddef>

#include "station/station_view.h"

constexpr size_t script_ports = 3;
// A frame where every port is mid-way: write 80%, write 20%, erase 0%.
constexpr int script_mid_frame = 9;
// The first frame where every port has its verdict and the summary shows.
constexpr int script_last_frame = 24;

// The rows of frame (0 .. script_last_frame), and its footer.
void script_rows(int frame, port_row (&rows)[script_ports]);
const char *script_footer(int frame);
