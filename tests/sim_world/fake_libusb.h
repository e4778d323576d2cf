// The fake libusb's own calls, besides the libusb calls it stands in for:
// a fresh library per test or input, and what a test checks of its use.
#pragma once

namespace fake_libusb {

// Forgets every context and handle; call with sim::reset().
void reset();
int live_contexts();
int open_handles();
int contexts_created();

}  // namespace fake_libusb
