// The stop gate: once SIGINT, SIGTERM or SIGHUP has asked the tool to stop,
// the exchange under way completes and no new one starts. The station
// installs the handlers that close it (process/stop_signals.h).
#pragma once

// Records the signal that asks the tool to stop, all a handler may do; the
// signal that had asked already, or 0 when this is the first.
int stop_by(int sig);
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
// Forgets a stop, for a new run in the same process; the handlers stay.
void stop_reset();
