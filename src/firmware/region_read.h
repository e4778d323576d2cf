// Reading a stretch of flash with a progress line, for the modes that only
// look at the device, and for an update's look before it writes.
#pragma once

#include <cstdint>

#include "ledger/run_facts.h"

// Reads len bytes of flash from addr into buf, 256 bytes per command, with the
// progress line "\rread addr [%d%%]"; 0, or -1 after "flash read err".
int read_flash_region(uint8_t *buf, uint32_t addr, uint32_t len);
// The same, its steps reported as the percent of phase: the read that an update
// with --changed-only makes before it erases is part of its check.
int read_flash_region_in(run_phase phase, uint8_t *buf, uint32_t addr, uint32_t len);
