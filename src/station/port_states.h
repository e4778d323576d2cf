// What a station does at one port, as a function of what it sees there and
// when: a device is updated once per appearance, never twice while it stays.
#pragma once

#include <cstdint>

enum class port_state : uint8_t {
    absent,    // nothing there yet
    settling,  // a device appeared; taken once it has stayed settle_ms
    running,   // its run goes on, through the device's re-enumeration
    done,      // the run ended: nothing starts until the device has left
    left,      // the device left after its run; the next one is taken
};

enum class port_event : uint8_t {
    seen,         // a look at the bus found a device at the port
    seen_anew,    // found one at a new bus address: a new enumeration, so
                  // another unit unless the port's run is following its own
    not_seen,     // a look found none
    child_ended,  // the port's run ended
};

enum class port_action : uint8_t { none, start, ignore };

struct port_track {
    port_state state = port_state::absent;
    uint64_t since_ms = 0;  // when the device of settling was first seen
};

// udev sets a new device's node up within this time; a device that went
// again before it was only passing.
constexpr uint32_t settle_ms = 500;

// Moves *t on by event e at now_ms. allowed: the port may be updated (a
// device at another port is ignored, once per appearance). settle: how long
// a device must stay before it is taken; 0 takes it at the first look.
port_action port_step(port_track *t, port_event e, bool allowed, uint32_t settle, uint64_t now_ms);
