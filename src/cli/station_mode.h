// The station's modes: --all, every device attached now, and --watch, each
// device as it is plugged in.
#pragma once

#include "cli/options.h"

int all_mode(const options &opt);
int watch_mode(const options &opt);
