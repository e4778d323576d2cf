// The few libusb calls the tool makes, over the simulated device, linked in
// place of the real library: the device list and what it tells of each
// device, opening, closing and control transfers. It also records misuse: a
// transfer on a closed or stale handle, a handle, device or context used
// after it was given back, a device list never freed.
#include <libusb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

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

// One listing of one enumeration of a simulated device, as libusb keeps it:
// what its descriptors said then, where it was.
struct libusb_device {
    libusb_context *ctx = nullptr;
    int dev = -1;
    uint32_t enumeration = 0;
    uint16_t pid = 0;
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    int refs = 1;
};

namespace {

// Never freed within a test, so a stale pointer is still recognisable.
std::deque<libusb_context> contexts;
std::deque<libusb_device_handle> handles;
std::deque<libusb_device> listed;
int lists_out = 0;
int lists_all = 0;
std::vector<int> opened;  // model device of every handle, in order
long printed_at_first_signal = -1;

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
    listed.clear();
    lists_out = 0;
    lists_all = 0;
    opened.clear();
    printed_at_first_signal = -1;
}

void deliver(int sig)
{
    if (printed_at_first_signal < 0) {
        fflush(stdout);
        printed_at_first_signal = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    }
    raise(sig);
}

long printed_at_signal()
{
    return printed_at_first_signal;
}

std::vector<int> opened_devices()
{
    return opened;
}

int lists_outstanding()
{
    return lists_out;
}

int lists_taken()
{
    return lists_all;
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

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    if (ctx == nullptr || !ctx->live) {
        misuse("device list on an ended context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    std::vector<libusb_device *> now;
    const auto &devs = sim::model().devices;
    for (size_t i = 0; i < devs.size(); i++) {
        if (!sim::enumerated(devs[i]))
            continue;
        listed.push_back({ctx, static_cast<int>(i), devs[i].enumeration, devs[i].pid, devs[i].bus, devs[i].ports, 1});
        now.push_back(&listed.back());
    }
    *list = new libusb_device *[now.size() + 1];
    std::copy(now.begin(), now.end(), *list);
    (*list)[now.size()] = nullptr;
    lists_out++;
    lists_all++;
    return static_cast<ssize_t>(now.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (list == nullptr)
        return;
    for (libusb_device **d = list; unref_devices != 0 && *d != nullptr; d++) {
        if (--(*d)->refs < 0)
            misuse("device unreferenced more often than referenced");
    }
    delete[] list;
    lists_out--;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    if (dev->refs <= 0)
        misuse("descriptor of a device given back");
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = sim::vendor_id;
    desc->idProduct = dev->pid;
    desc->bNumConfigurations = 1;
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
    return dev->bus;
}

// A new address for each enumeration, as a hub gives one, 2 to 127 (the root
// hub has 1).
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return static_cast<uint8_t>(2 + (static_cast<uint32_t>(dev->dev) + 16 * dev->enumeration) % 126);
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    if (static_cast<int>(dev->ports.size()) > port_numbers_len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(dev->ports.begin(), dev->ports.end(), port_numbers);
    return static_cast<int>(dev->ports.size());
}

// A device that cannot be opened stands for a node without write access.
int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    if (dev->refs <= 0 || !dev->ctx->live) {
        misuse("open of a device given back");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const sim::Device &d = sim::model().devices[static_cast<size_t>(dev->dev)];
    if (!sim::enumerated(d) || d.enumeration != dev->enumeration)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!d.openable)
        return LIBUSB_ERROR_ACCESS;
    handles.push_back({dev->ctx, dev->dev, dev->enumeration, true});
    opened.push_back(dev->dev);
    *handle = &handles.back();
    return 0;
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
    while (int sig = sim::take_due_signal())
        fake_libusb::deliver(sig);
    return ret;
}

}  // extern "C"
