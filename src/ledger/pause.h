// Every wait of the tool goes through here, so that the device's timing rules
// (the 50 ms retry pause, the 1 s re-enumeration wait) live in one place.
#pragma once

#include <cstdint>

void pause_ms(uint32_t ms);
// Milliseconds on a clock that only goes forward, from an arbitrary start: what
// a run's phases are timed by. It lives beside the pause, so that the unit
// tests' virtual clock replaces both at once.
uint64_t now_ms();
