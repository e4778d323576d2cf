// The station's numbers as the text the file of --metrics holds.
#pragma once

#include <string>

#include "station/metrics.h"

// The exposition text of *m, whole.
std::string metrics_text(const station_metrics &m);
