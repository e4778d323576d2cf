// --progress-fd FD: the run's events as JSON Lines on a descriptor its caller
// holds, for a front end that shows the run (the station among them) and
// never has to read the operator's text.
#pragma once

#include <string>

#include "cli/options.h"

// Before any USB: with --progress-fd, checks that FD is open for writing and
// sends the run's events there from now on; 0 (also without it), or -1 after
// the one line that says FD is no use.
int progress_begin(const options &opt);
// The run's last event: how it ended (exit_status as a shell sees it; sig:
// the stop signal that ended it, or 0), where, the state of the device, and
// the failure as text; last_line: the run's last line, which names why a
// refused run touched nothing. record_lost: the run failed for its record
// alone, whatever it did to the device; last_line, the line that says so,
// is then its failure, at no phase.
void progress_end(int exit_status, int sig, const std::string &last_line, bool record_lost);
