// The usbfs side of the emulation: SUBMITURB runs the model at once and queues
// the outcome, REAPURBNDELAY hands it back, DISCARDURB ends a held transfer.
#include "urb_server.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <libusb.h>

#include "sim_device.h"

namespace e2e {

TransportWatch transport_watch;

uint64_t Host::now_ms() const
{
    auto d = std::chrono::steady_clock::now() - started;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + ahead_ms;
}

void Host::tick()
{
    sim::model().now_ms = std::max(sim::model().now_ms, now_ms());
}

void Host::deliver(int sig)
{
    if (child > 0)
        kill(child, sig);
    else
        signal_waiting = sig;
}

namespace {

constexpr size_t setup_bytes = 8;

// The URB status the kernel would report for what the model answered; libusb
// maps it back to the same error. A time-out is not a status: the URB is held
// until libusb gives up on it and discards it, as with a silent device.
int urb_status(int result)
{
    switch (result) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE: return -ENODEV;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

usbdevfs_urb *as_urb(UMockdevIoctlData *d)
{
    return reinterpret_cast<usbdevfs_urb *>(d->data);
}

// Tells the transport watch, if any, that one ioctl is being handled.
struct IoctlSpan {
    explicit IoctlSpan(UMockdevIoctlClient *c) : client(c)
    {
        if (transport_watch.ioctl_begins != nullptr)
            transport_watch.ioctl_begins(client);
    }
    ~IoctlSpan()
    {
        if (transport_watch.ioctl_ends != nullptr)
            transport_watch.ioctl_ends(client);
    }
    IoctlSpan(const IoctlSpan &) = delete;
    IoctlSpan &operator=(const IoctlSpan &) = delete;
    UMockdevIoctlClient *client;
};

void watch_submitted(UMockdevIoctlClient *client)
{
    if (transport_watch.submitted != nullptr)
        transport_watch.submitted(client);
}

void watch_idle(UMockdevIoctlClient *client)
{
    if (transport_watch.idle != nullptr)
        transport_watch.idle(client);
}

void watch_discarded(bool held)
{
    if (transport_watch.discarded != nullptr)
        transport_watch.discarded(held);
}

}  // namespace

UrbServer::UrbServer(Host &host, int dev, uint32_t enumeration)
    : host_(host), dev_(dev), enumeration_(enumeration), handler_(umockdev_ioctl_base_new())
{
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(on_connected), this);
}

UrbServer::~UrbServer()
{
    g_signal_handlers_disconnect_by_data(handler_, this);
    std::map<UMockdevIoctlClient *, std::deque<Urb>> left;
    {
        std::lock_guard<std::mutex> g(host_.lock);
        left.swap(clients_);
    }
    for (auto &[client, urbs] : left) {
        g_signal_handlers_disconnect_by_data(client, this);
        for (Urb &u : urbs)
            release(u);
        g_object_unref(client);
    }
    g_object_unref(handler_);
}

void UrbServer::release(Urb &u)
{
    if (u.buffer != nullptr)
        g_object_unref(u.buffer);
    if (u.urb != nullptr)
        g_object_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

bool UrbServer::stale() const
{
    const sim::Device &d = sim::model().devices[static_cast<size_t>(dev_)];
    return !sim::plugged(d) || d.enumeration != enumeration_;
}

int UrbServer::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self)
{
    auto *s = static_cast<UrbServer *>(self);
    IoctlSpan span(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (caps == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        uint32_t v = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                     USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(caps->data, &v, sizeof v);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(caps);
        // libusb asks this once, on every open of the node.
        std::lock_guard<std::mutex> g(s->host_.lock);
        s->host_.opens[s->dev_]++;
        return TRUE;
    }
    case USBDEVFS_SUBMITURB: s->submit(client, arg); return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: s->reap(client, arg); return TRUE;
    case USBDEVFS_DISCARDURB: s->discard(client, arg); return TRUE;
    default: {
        char what[40];
        snprintf(what, sizeof what, "unexpected ioctl 0x%lX", request);
        {
            std::lock_guard<std::mutex> g(s->host_.lock);
            s->host_.errors.push_back(what);
        }
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    }
}

// umockdev 0.17 never sends client-vanished; a client whose stream closes
// tells it by its connected property instead.
void UrbServer::on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self)
{
    auto *s = static_cast<UrbServer *>(self);
    {
        std::lock_guard<std::mutex> g(s->host_.lock);
        if (!s->clients_.emplace(client, std::deque<Urb>{}).second)
            return;
    }
    g_object_ref(client);
    g_signal_connect(client, "notify::connected", G_CALLBACK(on_connection_change), self);
}

std::deque<UrbServer::Urb> &UrbServer::urbs_of(UMockdevIoctlClient *client)
{
    auto [it, added] = clients_.emplace(client, std::deque<Urb>{});
    if (added)
        g_object_ref(client);  // one not seen connecting: held all the same
    return it->second;
}

void UrbServer::on_connection_change(UMockdevIoctlClient *client, void *, void *self)
{
    if (umockdev_ioctl_client_get_connected(client))
        return;
    auto *s = static_cast<UrbServer *>(self);
    std::deque<Urb> urbs;
    {
        std::lock_guard<std::mutex> g(s->host_.lock);
        auto it = s->clients_.find(client);
        if (it == s->clients_.end())
            return;
        urbs.swap(it->second);
        s->clients_.erase(it);
    }
    g_signal_handlers_disconnect_by_data(client, self);
    for (Urb &u : urbs)
        s->release(u);
    g_object_unref(client);
}

// Every read of the client's memory comes before the host's lock, and every
// answer after it: a client stopped (SIGSTOP) in the middle of its request
// leaves the read waiting for it, and with the lock held the harness's run
// loop would wait too, and never let the client go on.
void UrbServer::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    Urb u;
    u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (u.urb == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const usbdevfs_urb *urb = as_urb(u.urb);
    // The tool speaks on EP0 only; anything else is beyond this harness.
    bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 && urb->buffer_length >= 8;
    if (control)
        u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                               static_cast<size_t>(urb->buffer_length), nullptr);
    int error = 0;
    {
        std::lock_guard<std::mutex> g(host_.lock);
        if (!control) {
            host_.errors.push_back("unexpected URB type " + std::to_string(urb->type) + " on endpoint " +
                                   std::to_string(urb->endpoint));
            error = EINVAL;
        } else if (stale()) {
            error = ENODEV;
        } else if (u.buffer == nullptr) {
            error = EFAULT;
        } else {
            // Answered now, handed back at the reap: a URB that is already
            // complete when libusb's short time-out fires cannot be lost to it
            // (the discard finds nothing and the reap still delivers), however
            // loaded the machine.
            watch_submitted(client);
            serve(u);
            urbs_of(client).push_back(std::move(u));
        }
    }
    if (error != 0) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    // Client memory is written at the reap, as the kernel does.
    umockdev_ioctl_client_complete(client, 0, 0);
}

void UrbServer::serve(Urb &u)
{
    const uint8_t *setup = u.buffer->data;
    uint8_t rt = setup[0];
    uint8_t req = setup[1];
    auto le16 = [&](int at) { return wire::load_le16(setup + at); };
    size_t room = static_cast<size_t>(u.buffer->data_len) - setup_bytes;
    uint16_t length = static_cast<uint16_t>(std::min<size_t>(le16(6), room));
    bool in = (rt & LIBUSB_ENDPOINT_IN) != 0;
    std::vector<uint8_t> data(std::max<size_t>(length, 1), 0);
    if (!in)
        memcpy(data.data(), setup + setup_bytes, length);
    host_.tick();
    if (unplugged_by(rt, req, data.data(), length)) {
        sim::Device &d = sim::model().devices[static_cast<size_t>(dev_)];
        sim::Event e;
        e.at_ms = sim::model().now_ms;
        e.dev = dev_;
        e.pid = d.pid;
        e.request_type = rt;
        e.request = req;
        e.value = le16(2);
        e.index = le16(4);
        e.length = length;
        e.data = data;
        e.result = LIBUSB_ERROR_NO_DEVICE;
        sim::model().log.push_back(e);
        // Gone under the transfer, as when the cable is pulled; the testbed
        // takes the node away at its next look at the model.
        d.attached = false;
        u.done = true;
        u.status = -ENODEV;
        return;
    }
    // usbfs carries no time-out: the model records 0.
    int result = sim::control_transfer(dev_, rt, req, le16(2), le16(4), data.data(), length, 0);
    // Sent before the URB is handed back: the signal reaches the tool during
    // this transfer, as in the unit tier's fake libusb.
    while (int sig = sim::take_due_signal())
        host_.deliver(sig);
    if (result == LIBUSB_ERROR_TIMEOUT)
        return;
    u.done = true;
    if (result < 0) {
        u.status = urb_status(result);
        return;
    }
    u.actual = std::min<int>(result, length);
    if (in)
        u.in.assign(data.begin(), data.begin() + u.actual);
}

bool UrbServer::unplugged_by(uint8_t rt, uint8_t req, const uint8_t *data, uint16_t length)
{
    if (rt != wire::class_out || req != wire::SET_CUR || length <= wire::cmd_sub_offset)
        return false;
    for (Host::Unplug &p : host_.unplugs) {
        if (p.dev == dev_ && (p.cmd == sim::Cmd::any || sim::decode(data) == p.cmd) && ++p.seen == p.nth)
            return true;
    }
    return false;
}

void UrbServer::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    std::unique_lock<std::mutex> g(host_.lock);
    auto &urbs = urbs_of(client);
    auto it = std::find_if(urbs.begin(), urbs.end(), [](const Urb &u) { return u.done; });
    if (it == urbs.end()) {
        bool held = !urbs.empty();
        if (!held)
            watch_idle(client);
        g.unlock();
        // libusb busy-reaps (the fake node always polls ready); while it
        // waits out a held URB, a short pause keeps that loop from spinning.
        if (held)
            g_usleep(500);
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Urb u = std::move(*it);
    urbs.erase(it);
    g.unlock();
    usbdevfs_urb *urb = as_urb(u.urb);
    urb->status = u.status;
    urb->actual_length = u.actual;
    if (!u.in.empty())
        memcpy(u.buffer->data + setup_bytes, u.in.data(), u.in.size());
    UMockdevIoctlData *ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    umockdev_ioctl_data_set_ptr(ptr, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(ptr);
    g.lock();
    release(u);
}

void UrbServer::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    unsigned long addr = 0;
    memcpy(&addr, arg->data, sizeof addr);
    bool held = false;
    {
        std::lock_guard<std::mutex> g(host_.lock);
        for (Urb &u : urbs_of(client)) {
            if (u.urb->client_addr == addr && !u.done) {
                u.done = true;
                u.status = -ENOENT;
                u.actual = 0;
                held = true;
                break;
            }
        }
        watch_discarded(held);
    }
    // Completed or unknown: the kernel's answer, which libusb takes as
    // "already finished, reap it".
    if (held)
        umockdev_ioctl_client_complete(client, 0, 0);
    else
        umockdev_ioctl_client_complete(client, -1, EINVAL);
}

}  // namespace e2e
