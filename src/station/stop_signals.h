// Stopping on SIGINT, SIGTERM or SIGHUP at a command boundary: the handlers
// close the device link's stop gate, and the tool then ends by the signal
// that stopped it.
#pragma once

// From here on, a first signal asks the tool to stop and a second one ends it
// at once. Called just before the first transfer, so that until then the
// signals act as they always did.
void stop_on_signals();
