// Which of several attached devices the tool takes, and holding it.
#pragma once

#include <cstdint>

#include "device/usb_port.h"

// Holds the port of the device just opened there in this identity. With tell set,
// and more devices in the same identity attached, says in one line which one
// it took: the library's first. Devices in other identities are no choice of
// the tool's but of the identity order. -1 (the connection closed) when
// another process holds the port.
int take_device(const usb_port &port, uint16_t product_id, bool tell);
