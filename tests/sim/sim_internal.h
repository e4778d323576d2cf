// Shared inside the model: the two identities' request handlers.
#pragma once

#include "sim_device.h"

namespace sim {

Fault *matching_fault(FaultKind kind, Cmd cmd);
int boot_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                  uint16_t length);
int flash_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                   uint16_t length);

}  // namespace sim
