// How long the tool's transfers spend in the emulated transport, as the URB
// server sees them: from a transfer's submit to the answer of the reap that
// finds nothing left; and, within a transfer, the gaps between an ioctl's
// answer and the next ioctl, each one trip out to the client and back through
// the preload. The umockdev benchmark takes it off the wall time.
#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

struct TransportTally {
    uint64_t transfers = 0;
    std::chrono::nanoseconds in_transfers{0};
    // From an ioctl's answer to the next ioctl within a transfer: the way
    // back to the client, libusb, and the way in again.
    uint64_t ioctl_gaps = 0;
    std::chrono::nanoseconds between_ioctls{0};
    // libusb's time-out fired: on a URB already answered (the transfer still
    // succeeds), or on one still held (the tool sees a time-out).
    uint64_t discards_answered = 0;
    uint64_t discards_held = 0;
};

// Sets the URB server's transport watch to this tally; before the testbed serves.
void start_transport_tally();

// Everything served since start_transport_tally().
TransportTally transport_tally();

}  // namespace bench
