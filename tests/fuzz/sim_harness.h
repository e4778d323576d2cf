// What the targets on the simulated device share: a fresh device for each
// input, and the command packets the tool sent it, read off the model's log.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_device.h"

namespace fuzz {

// Forgets the previous input's device, faults and library state, and attaches
// one device in flash identity with an erased flash.
sim::Device &fresh_flash_device();

struct SentCommand {
    sim::Cmd cmd;
    uint32_t addr;  // the packet's flash address
    bool taken;     // the send transfer succeeded
};

// Every command send, in order, each failed attempt of a retried send
// included: what the image targets judge erases and programs by.
std::vector<SentCommand> sent_commands();

// How many command exchanges the tool began: each opens and closes its send
// stage with a length query.
uint64_t exchanges_begun();

}  // namespace fuzz
