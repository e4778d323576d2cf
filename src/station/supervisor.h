// The unattended station: --all updates every device attached now, --watch
// each device as it is plugged in; one run of this tool per port, all side by
// side, with a live view or plain lines, and a summary at the end.
#pragma once

#include "firmware/options.h"

// 0 only when every device taken was updated and there was at least one;
// -1 otherwise. A stop by signal ends the station by that signal, after its
// runs have stopped and the summary is out.
int all_mode(const options &opt);
int watch_mode(const options &opt);
