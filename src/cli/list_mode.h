// The listing: zimflash --list.
#pragma once

#include "cli/options.h"

// A line per device attached, none opened; 0, or -1 after "no device found".
int list_mode(const options &opt);
