// The few libusb calls the tool makes, over the simulated device, linked in
// place of the real library. It also records misuse: a transfer on a closed
// or stale handle, a handle or context used after it was given back.
#include <libusb.h>

#include <csignal>
#include <deque>
#include <string>

#include "fake_libusb.h"
#include "sim_device.h"

struct libusb_context {
    bool live = true;
};

struct libusb_device_handle {
    libusb_context *ctx = nullptr;
    int dev = -1;
    uint32_t enumeration = 0;
    bool open = true;
};

namespace {

// Never freed within a test, so a stale pointer is still recognisable.
std::deque<libusb_context> contexts;
std::deque<libusb_device_handle> handles;

void misuse(const std::string &what)
{
    sim::model().misuse.push_back(what);
}

}  // namespace

namespace fake_libusb {

void reset()
{
    contexts.clear();
    handles.clear();
}

int live_contexts()
{
    int n = 0;
    for (const auto &c : contexts)
        n += c.live ? 1 : 0;
    return n;
}

int contexts_created()
{
    return static_cast<int>(contexts.size());
}

int open_handles()
{
    int n = 0;
    for (const auto &h : handles)
        n += h.open ? 1 : 0;
    return n;
}

}  // namespace fake_libusb

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    if (sim::fault_fires_on_init())
        return LIBUSB_ERROR_OTHER;
    contexts.emplace_back();
    *ctx = &contexts.back();
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    if (ctx == nullptr || !ctx->live)
        return misuse("libusb_exit on an ended context");
    for (const auto &h : handles) {
        if (h.ctx == ctx && h.open)
            misuse("libusb_exit with a handle still open");
    }
    ctx->live = false;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vendor_id,
                                                                   uint16_t product_id)
{
    if (ctx == nullptr || !ctx->live) {
        misuse("open on an ended context");
        return nullptr;
    }
    int dev = vendor_id == sim::vendor_id ? sim::find(product_id) : -1;
    if (dev < 0 || !sim::model().devices[static_cast<size_t>(dev)].openable)
        return nullptr;
    handles.push_back({ctx, dev, sim::model().devices[static_cast<size_t>(dev)].enumeration, true});
    return &handles.back();
}

void LIBUSB_CALL libusb_close(libusb_device_handle *h)
{
    if (h == nullptr || !h->open)
        return misuse("libusb_close on a closed handle");
    h->open = false;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char *data,
                                        uint16_t wLength, unsigned int timeout)
{
    if (h == nullptr || !h->open || !h->ctx->live) {
        misuse("transfer on a closed handle");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (data == nullptr && wLength > 0) {
        misuse("transfer of bytes with no buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const sim::Device &d = sim::model().devices[static_cast<size_t>(h->dev)];
    // The device left the bus (re-enumerated or unplugged) under this handle.
    if (!d.attached || d.enumeration != h->enumeration)
        return LIBUSB_ERROR_NO_DEVICE;
    int ret = sim::control_transfer(h->dev, request_type, bRequest, wValue, wIndex, data, wLength, timeout);
    // A signal the model wants delivered reaches the tool as the transfer
    // returns, as one arriving from a terminal would.
    if (int sig = sim::take_due_signal())
        raise(sig);
    return ret;
}

}  // extern "C"
