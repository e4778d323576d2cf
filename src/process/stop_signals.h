// Stopping on SIGINT, SIGTERM or SIGHUP at a command boundary: the handlers
// close the device link's stop gate, and the tool then ends by the signal
// that stopped it.
#pragma once

// Whether sig was ignored by the process that started the tool (nohup, a
// script's background job): the caller's choice, which every handler the
// tool installs, a single run's and the station's, keeps.
bool inherited_ignored(int sig);
// From here on, a first signal asks the tool to stop and a second one ends it
// at once. Called just before the first transfer, so that until then the
// signals act as they always did. A signal ignored when the tool started
// stays ignored.
void stop_on_signals();
// The file a second signal removes before it ends the tool, or none (null):
// a temporary file that must not outlive a tool killed half way. The path is
// copied; one too long to keep is not taken.
void remove_on_second_signal(const char *path);
// Forgets the file to remove, for a new run in the same process.
void stop_signals_reset();
