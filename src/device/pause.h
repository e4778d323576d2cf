// Every wait of the tool goes through here, so that the device's timing rules
// (the 50 ms retry pause, the 1 s re-enumeration wait) live in one place.
#pragma once

#include <cstdint>

void pause_ms(uint32_t ms);
