// Serves the usbfs requests that the real libusb sends to one emulated device
// node, from the simulated device; runs on umockdev's worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim_device.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace e2e {

// Hooks a benchmark sets to time the transport, called on umockdev's worker
// thread: around the handling of each ioctl, when a transfer is submitted,
// when a reap finds the client with nothing left, when libusb discards a URB
// (held: not answered yet). The tests set none.
struct TransportWatch {
    void (*ioctl_begins)(UMockdevIoctlClient *client) = nullptr;
    void (*ioctl_ends)(UMockdevIoctlClient *client) = nullptr;
    void (*submitted)(UMockdevIoctlClient *client) = nullptr;
    void (*idle)(UMockdevIoctlClient *client) = nullptr;
    void (*discarded)(bool held) = nullptr;
};
// Set before the testbed starts serving; read only on the worker thread.
extern TransportWatch transport_watch;

// What the harness's threads share: the model belongs to whoever holds lock.
struct Host {
    std::mutex lock;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::vector<std::string> errors;  // requests the harness had no answer for
    std::map<int, int> opens;          // by model device: the tool opened its node

    // A device pulled off the bus under a chosen command.
    struct Unplug {
        int dev;
        sim::Cmd cmd;
        int nth;
        int seen = 0;
    };
    std::vector<Unplug> unplugs;

    // The zimflash child of the run under way, 0 between runs. A signal the
    // model wants delivered (a signal_at fault) goes to it, as one from a
    // terminal would, while the transfer that fired it is still under way.
    pid_t child = 0;
    int signal_waiting = 0;  // due before the child's pid was known
    // Call with lock held.
    void deliver(int sig);

    // The model's clock runs on real milliseconds since the harness started,
    // and ahead of them by the pauses the runs took on the testbed's clock.
    uint64_t now_ms() const;
    uint64_t ahead_ms = 0;
    // Brings the model's clock up to now; call with lock held.
    void tick();
};

// One device node, bound to one enumeration of one simulated device: once the
// device has re-enumerated or dropped off, the node answers like an
// unplugged device.
class UrbServer {
public:
    UrbServer(Host &host, int dev, uint32_t enumeration);
    ~UrbServer();
    UrbServer(const UrbServer &) = delete;
    UrbServer &operator=(const UrbServer &) = delete;

    UMockdevIoctlBase *handler() const { return handler_; }

private:
    struct Urb {
        UMockdevIoctlData *urb = nullptr;
        UMockdevIoctlData *buffer = nullptr;  // setup packet, then the data stage
        bool done = false;
        int status = 0;
        std::vector<uint8_t> in;  // data stage of a completed IN transfer
        int actual = 0;
    };

    static int on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static void on_connection_change(UMockdevIoctlClient *client, void *pspec, void *self);

    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void serve(Urb &u);
    // Whether the device is pulled off the bus under this transfer.
    bool unplugged_by(uint8_t rt, uint8_t req, const uint8_t *data, uint16_t length);
    bool stale() const;
    void release(Urb &u);
    // The client's URBs; call with the host's lock held.
    std::deque<Urb> &urbs_of(UMockdevIoctlClient *client);

    Host &host_;
    int dev_;
    uint32_t enumeration_;
    UMockdevIoctlBase *handler_;
    // Per open file, oldest first. Each client is held by a reference of
    // its own while it is here: umockdev frees a client whose process ended
    // in the middle of an ioctl without telling, and the next open of the
    // node would get the same address, and with it the dead process's URBs,
    // whose completion then fails and leaves the new process waiting for
    // good.
    std::map<UMockdevIoctlClient *, std::deque<Urb>> clients_;
};

}  // namespace e2e
