// The one connection to the device: a libusb context and a handle, opened for
// one vendor and product id at a time, anywhere or at one port; and a listing
// of the attached devices that opens none of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/usb_port.h"

struct libusb_context;
struct libusb_device_handle;

// Every start of the library (an open, a listing, a bus watch) is tried this
// often, a pause apart, before "flash ctx err".
constexpr int library_start_tries = 4;
constexpr uint32_t library_start_pause_ms = 50;

extern libusb_context *flash_ctx;
extern libusb_device_handle *flash_usb_devh;

// One attached device as its descriptors describe it.
struct found_device {
    usb_port port;
    uint16_t product_id;
    // Its address on the bus, 1 to 127: a new one at the same port is a new
    // enumeration, another unit or the same one starting again.
    uint8_t address;
};
// More than a station's hubs hold; further devices are left out.
constexpr size_t found_devices_max = 128;

int flash_open(uint16_t vendor_id, uint16_t product_id);
// Opens the first device with these ids in the library's list that is at
// *port, or anywhere when port is null; only that one is tried. *opened,
// when given, is where it is attached: the port to find it at again once it
// has re-enumerated.
int flash_open_at(uint16_t vendor_id, uint16_t product_id, const usb_port *port, usb_port *opened);
int flash_close();

// The devices of this vendor, in the library's list order, from their
// descriptors alone: no device is opened. Returns how many, or -1 after
// "flash ctx err".
int flash_list(uint16_t vendor_id, found_device *out, size_t max);
// The same over the open connection's context; 0 when none is open.
int flash_list_open(uint16_t vendor_id, found_device *out, size_t max);

// A listing context kept open between looks, for a station that looks at the
// bus several times a second: a fresh context each time would have udev
// enumerate every USB device again. The context hears devices come and go
// through its monitor, and each list first takes in what it heard. Opens no
// device. bus_watch_open returns -1 after "flash ctx err".
int bus_watch_open();
int bus_watch_list(uint16_t vendor_id, found_device *out, size_t max);
void bus_watch_close();
