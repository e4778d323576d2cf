// Stopping on SIGINT, SIGTERM or SIGHUP at a command boundary: the exchange
// under way completes, no new one starts, and the tool then ends by the
// signal that stopped it.
#pragma once

// From here on, a first signal asks the tool to stop and a second one ends it
// at once. Called just before the first transfer, so that until then the
// signals act as they always did. A signal ignored when the tool started
// stays ignored.
void stop_on_signals();
// The signal that asked the tool to stop, or 0.
int stop_signal();
// Whether a command, boot write or status signal may still go out: not after
// a stop, but for the cleanup that follows a failed whole-image write.
bool commands_stopped();
void stop_let_cleanup_through();
// Whether the gate has kept anything from going out since the stop: a
// failure from then on is the stop's doing, not the device's, and is not
// reported as a fault.
bool refused_by_stop();
// The file a second signal removes before it ends the tool, or none (null):
// a temporary file that must not outlive a tool killed half way. The path is
// copied; one too long to keep is not taken.
void remove_on_second_signal(const char *path);
// Forgets a stop and the file to remove, for a new run in the same process;
// the handlers stay.
void stop_reset();
// Ends the process by sig with its default action; in its own file, since the
// unit tests record the signal instead of dying of it.
void die_by_signal(int sig);
