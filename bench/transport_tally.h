// How long the tool's transfers spend in the emulated transport, as the URB
// server sees them: from a transfer's submit to the answer of the reap that
// finds nothing left; and, within a transfer, the gaps between an ioctl's
// answer and the next ioctl, each one trip out to the client and back through
// the preload. The benchmarks take it off the wall time; the tests ignore it.
#pragma once

#include <chrono>
#include <cstdint>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace e2e {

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

// Everything served since the process started.
TransportTally transport_tally();

// Called by the URB server on umockdev's worker thread: a stamp lives for
// the handling of one ioctl.
class TransportStamp {
public:
    explicit TransportStamp(UMockdevIoctlClient *client);
    ~TransportStamp();
    TransportStamp(const TransportStamp &) = delete;
    TransportStamp &operator=(const TransportStamp &) = delete;

private:
    UMockdevIoctlClient *client_;
};
void transport_submitted(UMockdevIoctlClient *client);
void transport_idle(UMockdevIoctlClient *client);
void transport_discarded(bool held);

}  // namespace e2e
