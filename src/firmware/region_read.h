// Reading a stretch of flash with a progress line, for the modes that only
// look at the device.
#pragma once

#include <cstdint>

// Reads len bytes of flash from addr into buf, 256 bytes per command, with the
// progress line "\rread addr [%d%%]"; 0, or -1 after "flash read err".
int read_flash_region(uint8_t *buf, uint32_t addr, uint32_t len);
