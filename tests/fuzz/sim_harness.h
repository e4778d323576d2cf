// What the targets on the simulated device share: a fresh device for each
// input, the command packets the tool sent it, read off the model's log, and
// the tool's stop by signal.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_device.h"

namespace fuzz {

// Forgets the previous input's device, faults, library state and stop, and
// attaches one device in flash identity with an erased flash.
sim::Device &fresh_flash_device();

// The tool's stop handlers, put in at the first input, after libFuzzer's own:
// a signal that a signal_at fault raises in process stops the tool instead of
// ending the fuzzer, and the tool's end by it is only recorded (virtual_clock.cpp).
void stop_on_drawn_signals();
// A stop the input did not draw, such as Ctrl-C at the fuzzer, goes on to the
// handlers there were before the tool's, so that the fuzzer still ends by it.
void pass_on_undrawn_stop(int drawn);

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

// The exchanges the tool began after the device's transfer number k, each by
// the first command it sent (unknown, not taken, when it sent none).
std::vector<SentCommand> commands_begun_after(uint32_t k);
// The command of the last exchange the tool began, or unknown.
sim::Cmd last_command_begun();

}  // namespace fuzz
