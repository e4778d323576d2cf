// What fuzz_device_replies stands on: the simulated device in scripted mode,
// its every answer taken from the fuzz input, over the simulated world's fake
// libusb and virtual clock; and a watch that aborts the moment the tool goes
// past a budget that no reply of a device can excuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_device.h"

namespace scripted {

// A reply with the done status, and the last command packet sent before it:
// what the tool is entitled to take as the device's answer to that command.
struct DoneReply {
    std::vector<uint8_t> command;  // empty when no command was sent before it
    std::vector<uint8_t> reply;    // as many bytes as the transfer returned, status first
};

// A fresh model and library whose one device, in flash identity, plays data
// (kept alive by the caller) from now on.
void start(const uint8_t *data, size_t size, sim::ScriptEnd end);

// What the tool did since the last start() or forget(), read off the model's log.
uint64_t transfers();
uint64_t paused_ms();
// Valid until the next call.
const std::vector<DoneReply> &done_replies();
void forget();

// Whether a libusb context or handle of the tool's is still live.
bool connection_open();

}  // namespace scripted
