// Shared inside the model: the two identities' request handlers.
#pragma once

#include "sim_device.h"

namespace sim {

Fault *matching_fault(FaultKind kind, Cmd cmd);
// The fault's index in the model's fault table plus one.
size_t fault_ref(const Fault *f);
// Whether the device has gone off the bus, now or before this command.
bool gone_at(Device &d, Cmd cmd);
// A failing transfer's result: the fault's own error, else the kind's.
int error_of(const Fault &f, int kinds_own);
int boot_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                  uint16_t length);
// A program or erase command cut off by a power loss: half of it is done.
void cut_short(Device &d, const uint8_t *pkt);
int flash_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                   uint16_t length);
// A transfer of a device in scripted mode: a libusb error or a byte count.
int scripted_transfer(Script &s, bool in, uint8_t *data, uint16_t length);

}  // namespace sim
