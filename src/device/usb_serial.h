// A device's serial number as the kernel read it at enumeration, from sysfs:
// the record names the unit without a transfer to the device.
#pragma once

#include <cstddef>

#include "common/usb_port.h"
// usb_serial_bytes: the ledger keeps the serial, so the size is its own.
#include "ledger/run_facts.h"

// The serial number of the device at port, its newline dropped: true with
// serial filled in; false when the device has none, or sysfs does not say.
bool read_usb_serial(const usb_port &port, char (&serial)[usb_serial_bytes]);
