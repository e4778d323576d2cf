// Which of several attached devices the tool takes, and holding it.
#pragma once

#include <cstdint>

#include "common/usb_port.h"

// Holds the port of the device just opened there in this identity. With tell
// set, and more devices attached in any of the three identities, says in one
// line which port it took: the library's first of this identity, the identity
// being the first of boot, flash, fallback that is attached. -1 (the
// connection closed) when another process holds the port.
int take_device(const usb_port &port, uint16_t product_id, bool tell);
