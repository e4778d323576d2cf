// The two modes that only look at the device: a verify of its flash against a
// loaded image, and a read of its flash into a new file. Neither erases,
// programs or sends status signal 2.
#pragma once

#include <climits>
#include <cstdint>

#include "firmware/image.h"
#include "firmware/options.h"

// The whole of --verify IMAGE and of --read FILE, walk included: 0, or -1
// after the one line that says what failed.
int run_verify(const options &opt);
int run_read(const options &opt);

// The largest flash part an image can have: the largest image less its boot
// area, flash 0x00000 to 0x31FFF.
constexpr uint32_t flash_part_max_bytes = image_buf_bytes - flash_image_file_offset;
static_assert(flash_part_max_bytes == 0x32000);

// Reads len bytes of flash from addr into buf, 256 bytes per command, with the
// progress line "\rread addr [%d%%]"; 0, or -1 after "flash read err".
int read_flash_region(uint8_t *buf, uint32_t addr, uint32_t len);

// Before any USB: the image loaded into snd_buf and checked as for an update,
// and found to have a flash part; its length, or -1 after the line that says why.
int64_t load_verify_image(const char *image_path);
// Status signal 1, the init sequence, then the flash the whole-image path
// would write (0x0000 up to image_len - 0x32000) read and compared with the
// image in memory; one verdict line. 0 only when every byte matches.
int verify_flash_image(const uint8_t *image, uint32_t image_len);

// A read-out under way: FILE is written under tmp_path, next to it, and
// appears only when all of it is on disk.
struct read_out {
    const char *path;
    char tmp_path[PATH_MAX];
    int fd;
};

// Before any USB: refuses an existing FILE and creates the temporary file
// with room for the whole read; 0, or -1 after the line that says why.
int read_out_begin(read_out *out, const char *path);
// On the open connection: status signal 1, the init sequence, flash 0x0000 to
// 0x31FFF read into the file, then the file synced, renamed to FILE, and its
// folder synced. On any failure neither file is left; 0, or -1 after one line.
int read_out_flash(read_out *out);
// Removes the temporary file of a read-out that will not take place.
void read_out_abandon(read_out *out);
