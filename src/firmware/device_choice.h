// Which of several attached devices the tool takes, how it holds it, and how
// long it waits for one: the station's side of the identity walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_port.h"

// --list: a line "PORT 05a9:PID IDENTITY" per device, sorted by port; 0, or
// -1 after "no device found".
int list_devices();

// Holds the port of the device just opened in this identity. With tell set,
// and more devices attached in any of the three identities, says in one line
// which port it took: the library's first of this identity, the identity
// being the first of boot, flash, fallback that is attached. -1 (the
// connection closed) when another process holds the port.
int take_device(uint16_t product_id, bool tell);

// Polls for a device in one of these identities at *at (anywhere when null),
// for up to wait_s seconds, saying so in one line only if it is not there at
// once. Gives up silently at the deadline: the look that follows reports it.
void wait_for_device(const uint16_t *pids, size_t pid_count, const usb_port *at, uint32_t wait_s);
// The same after the boot download, for the device to come back at *at.
void wait_for_return(const usb_port *at, uint32_t wait_s);
