// The station's stop: SIGINT, SIGTERM and SIGHUP are taken only while the
// station waits, so that none is lost between a look and the wait.
#pragma once

#include <csignal>
#include <cstdint>

// Blocks the three signals, with a handler that counts them, and keeps the
// mask the station started with for its runs and its wait; a signal the
// station was started with ignored is left ignored. SIGCHLD is set to its
// default, for the station and its runs: call it before the first run.
void station_signals_catch();
// The mask to wait under (the three unblocked) and to start a run with.
const sigset_t *station_open_mask();
// The first signal that asked the station to stop, or 0.
int station_stop_signal();
// How many signals came, and the last one: each is passed on to every run.
uint32_t station_signal_count();
int station_last_signal();
