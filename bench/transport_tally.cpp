// The transport tally, kept by the URB server's transport watch on umockdev's
// worker thread and read by the benchmark between runs.
#include "transport_tally.h"

#include <map>
#include <mutex>

#include "urb_server.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex tally_lock;
TransportTally tally;
// By client: when its open transfer's submit came, and the same for a
// transfer whose last reap is being answered; when its last ioctl came and
// when it was answered.
std::map<UMockdevIoctlClient *, clock_type::time_point> open_since, closing, last_arrival, last_done;

// From the end of one ioctl of a transfer to the start of the next, the
// client has the answer, libusb works and the next request comes in.
void ioctl_begins(UMockdevIoctlClient *client)
{
    auto now = clock_type::now();
    std::lock_guard<std::mutex> g(tally_lock);
    if (open_since.count(client) != 0) {
        tally.ioctl_gaps++;
        tally.between_ioctls += now - last_done[client];
    }
    last_arrival[client] = now;
}

// The transfer that its last reap closed ends when that reap is answered.
void ioctl_ends(UMockdevIoctlClient *client)
{
    auto now = clock_type::now();
    std::lock_guard<std::mutex> g(tally_lock);
    last_done[client] = now;
    auto it = closing.find(client);
    if (it == closing.end())
        return;
    tally.transfers++;
    tally.in_transfers += now - it->second;
    closing.erase(it);
}

// A client runs one synchronous transfer at a time: the first submit opens
// it, and libusb's last reap, the one that finds nothing, closes it.
void submitted(UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> g(tally_lock);
    open_since.emplace(client, last_arrival[client]);
}

void idle(UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> g(tally_lock);
    auto it = open_since.find(client);
    if (it == open_since.end())
        return;
    closing.insert(*it);
    open_since.erase(it);
}

void discarded(bool held)
{
    std::lock_guard<std::mutex> g(tally_lock);
    (held ? tally.discards_held : tally.discards_answered)++;
}

}  // namespace

void start_transport_tally()
{
    e2e::transport_watch = {ioctl_begins, ioctl_ends, submitted, idle, discarded};
}

TransportTally transport_tally()
{
    std::lock_guard<std::mutex> g(tally_lock);
    return tally;
}

}  // namespace bench
