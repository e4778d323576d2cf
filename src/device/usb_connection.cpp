// Opening and closing the device connection; every other device operation uses
// the handle opened here and refuses to run without it.
#include "device/usb_connection.h"

#include <cstdio>
#include <libusb.h>

#include "ledger/pause.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/usb_serial.h"

libusb_context *flash_ctx = nullptr;
libusb_device_handle *flash_usb_devh = nullptr;

namespace {

libusb_context *watch_ctx = nullptr;

// A start that fails now may succeed a moment later (its hotplug monitor
// refused while many processes start at once): a device is not failed for
// that. "flash ctx err" once every try has failed.
int start_library(libusb_context **ctx)
{
    for (int t = 0; t < library_start_tries; t++) {
        if (t > 0)
            pause_ms(library_start_pause_ms);
        *ctx = nullptr;
        if (libusb_init(ctx) >= 0 && *ctx != nullptr)
            return 0;
    }
    *ctx = nullptr;
    say_line("flash ctx err");
    return -1;
}

// Linux names the port chain from sysfs; a library built without sysfs
// knows none, and the port then stays unknown (no levels).
usb_port port_of(libusb_device *dev)
{
    usb_port port;
    port.bus = libusb_get_bus_number(dev);
    int levels = libusb_get_port_numbers(dev, port.numbers, static_cast<int>(port_levels_max));
    port.levels = levels > 0 ? static_cast<uint8_t>(levels) : 0;
    return port;
}

int list_on(libusb_context *ctx, uint16_t vendor_id, found_device *out, size_t max)
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0)
        return 0;
    size_t found = 0;
    for (ssize_t i = 0; i < count && found < max; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) < 0 || desc.idVendor != vendor_id)
            continue;
        out[found++] = found_device{port_of(list[i]), desc.idProduct, libusb_get_device_address(list[i])};
    }
    libusb_free_device_list(list, 1);
    return static_cast<int>(found);
}

// The first match in the list, as libusb_open_device_with_vid_pid takes it,
// at the port when one is given. If it cannot be opened (no write access to
// its node), no other device is tried: the tool does not guess.
libusb_device_handle *open_first(uint16_t vendor_id, uint16_t product_id, const usb_port *port, usb_port *opened)
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(flash_ctx, &list);
    if (count < 0)
        return nullptr;
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) < 0 || desc.idVendor != vendor_id ||
            desc.idProduct != product_id)
            continue;
        usb_port at = port_of(list[i]);
        if (port != nullptr && !same_port(at, *port))
            continue;
        int rc = libusb_open(list[i], &handle);
        // The node's permission, not an absent device, is then what the
        // operator must mend.
        if (rc == LIBUSB_ERROR_ACCESS)
            facts_open_denied(at);
        if (rc < 0)
            handle = nullptr;
        else
            *opened = at;
        break;
    }
    // The handle keeps its own reference to the device.
    libusb_free_device_list(list, 1);
    return handle;
}

}  // namespace

int flash_open(uint16_t vendor_id, uint16_t product_id)
{
    return flash_open_at(vendor_id, product_id, nullptr, nullptr);
}

int flash_open_at(uint16_t vendor_id, uint16_t product_id, const usb_port *port, usb_port *opened)
{
    if (start_library(&flash_ctx) < 0)
        return -1;
    usb_port where;
    flash_usb_devh = open_first(vendor_id, product_id, port, &where);
    if (flash_usb_devh == nullptr) {
        // A context without a handle is never used; end it now rather than
        // leave its event thread running until the next open.
        libusb_exit(flash_ctx);
        flash_ctx = nullptr;
        return -1;
    }
    if (opened != nullptr)
        *opened = where;
    char serial[usb_serial_bytes];
    facts_identity_shown(product_id, where, read_usb_serial(where, serial) ? serial : nullptr);
    return 0;
}

int flash_close()
{
    if (flash_usb_devh != nullptr)
        libusb_close(flash_usb_devh);
    if (flash_ctx != nullptr)
        libusb_exit(flash_ctx);
    flash_usb_devh = nullptr;
    flash_ctx = nullptr;
    return 0;
}

int flash_list(uint16_t vendor_id, found_device *out, size_t max)
{
    libusb_context *ctx = nullptr;
    if (start_library(&ctx) < 0)
        return -1;
    int found = list_on(ctx, vendor_id, out, max);
    libusb_exit(ctx);
    return found;
}

int flash_list_open(uint16_t vendor_id, found_device *out, size_t max)
{
    return flash_ctx != nullptr ? list_on(flash_ctx, vendor_id, out, max) : 0;
}

int bus_watch_open()
{
    return start_library(&watch_ctx);
}

int bus_watch_list(uint16_t vendor_id, found_device *out, size_t max)
{
    return watch_ctx != nullptr ? list_on(watch_ctx, vendor_id, out, max) : 0;
}

void bus_watch_close()
{
    if (watch_ctx != nullptr)
        libusb_exit(watch_ctx);
    watch_ctx = nullptr;
}
