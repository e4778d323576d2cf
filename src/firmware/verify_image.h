// A verify of the device's flash against a loaded image, by reads alone: it
// never erases, programs or sends status signal 2.
#pragma once

#include <cstdint>

// Before any USB: the image loaded into snd_buf and checked as for an update,
// and found to have a flash part; its length, or -1 after the line that says why.
int64_t load_verify_image(const char *image_path);
// Status signal 1, the init sequence, then the flash the whole-image path
// would write (0x0000 up to image_len - 0x32000) read and compared with the
// image in memory; one verdict line. 0 only when every byte matches.
int verify_flash_image(const uint8_t *image, uint32_t image_len);
