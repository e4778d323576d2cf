// The devices a run may hold: those in one of the device's three identities.
#pragma once

#include <cstddef>

#include "device/usb_connection.h"

// Keeps the devices in one of the three identities, in their order; how many.
size_t keep_identities(found_device *found, size_t count);
