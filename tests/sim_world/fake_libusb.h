// The fake libusb's own calls, besides the libusb calls it stands in for:
// a fresh library per test or input, and what a test checks of its use.
#pragma once

#include <vector>

namespace fake_libusb {

// Forgets every context and handle; call with sim::reset().
void reset();
int live_contexts();
int open_handles();
int contexts_created();
int lists_outstanding();            // device lists taken and not yet freed
int lists_taken();                  // device lists taken in all: the tool's looks at the bus
std::vector<int> opened_devices();  // the model device of every handle opened, in order

// Raises sig in the tool, noting first how many bytes the tool had written to
// standard output when the first signal of the run came (a file, as a test
// captures it); the in-process tier's way to send a signal.
void deliver(int sig);
// Those bytes, or -1 when no signal came (or standard output was no file).
long printed_at_signal();

}  // namespace fake_libusb
