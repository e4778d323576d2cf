// The device's flash read into memory by reads alone, as a verify and a
// read-out take it: it never erases, programs or sends status signal 2.
#pragma once

#include <cstdint>

// Status signal 1, the init sequence, then flash 0x0000 up to len read into
// rcv_buf; the phases of the run noted as it goes. 0, or -1 after one line.
int read_flash_image(uint32_t len);
