// What a station is given before it looks at the bus: the ports it may take,
// their labels, where the logs go and the image. All of it is checked first,
// so that bad input costs no USB and starts no run.
#pragma once

#include "station/supervisor.h"
#include "station/labels.h"
#include "station/port_set.h"

struct station_input {
    port_set allow;
    label_table labels;
};

// 0, or -1 after the one line that says what is wrong.
int read_station_input(const station_words &opt, station_input *in);
