// The listing of the attached devices: --list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_connection.h"

// Keeps the devices in one of the three identities, in their order; how many.
size_t keep_identities(found_device *found, size_t count);

// A line "PORT 05a9:PID IDENTITY" per device, sorted by port; 0, or -1 after
// "no device found".
int list_devices();
