// A device whose every answer comes from a script, the fuzz input, linked in
// place of libusb and the real pause.

// Each control transfer takes its result (a libusb error or a byte count) from
// the script, and an IN transfer its reply bytes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scripted {

// A reply with the done status, and the last command packet sent before it:
// what the tool is entitled to take as the device's answer to that command.
struct DoneReply {
    std::vector<uint8_t> command;  // empty when no command was sent before it
    std::vector<uint8_t> reply;    // as many bytes as the transfer returned, status first
};

// What the device does once the script has run out.
enum class End {
    gone,   // every transfer fails, as when unplugged
    stuck,  // every transfer gets the last scripted result and reply again
};

// Makes data (kept alive by the caller) the device's behaviour from now on and
// forgets what the previous script recorded.
void start(const uint8_t *data, size_t size, End end);

// What the tool did since the last start() or forget().
uint64_t transfers();
uint64_t paused_ms();
const std::vector<DoneReply> &done_replies();
void forget();

// Whether the tool's connection is open (flash_open succeeded, no flash_close yet).
bool connection_open();

}  // namespace scripted
