// A device's serial number as the kernel read it at enumeration, from sysfs:
// the record names the unit without a transfer to the device.
#pragma once

#include <cstddef>

#include "device/usb_port.h"

// A string descriptor holds at most 126 UTF-16 units, which the kernel
// writes as at most 378 bytes of UTF-8; its newline and a terminator.
constexpr size_t usb_serial_bytes = 384;

// The serial number of the device at port, its newline dropped: true with
// serial filled in; false when the device has none, or sysfs does not say.
bool read_usb_serial(const usb_port &port, char (&serial)[usb_serial_bytes]);
