// Waiting for a device: before the first look, and after the boot download
// for the device to come back at its port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/usb_port.h"

// Polls for a device in one of these identities at *at (anywhere when null),
// for up to wait_s seconds, saying so in one line only if it is not there at
// once. Gives up silently at the deadline: the look that follows reports it.
void wait_for_device(const uint16_t *pids, size_t pid_count, const usb_port *at, uint32_t wait_s);
// The same after the boot download, for the device to come back at *at.
void wait_for_return(const usb_port *at, uint32_t wait_s);
