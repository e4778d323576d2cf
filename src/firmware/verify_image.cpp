// Whether the device's flash holds an image, found by reading it and never by
// writing: a unit checked in production, or a returned one, keeps its flash
// and its write cycles.
#include "firmware/verify_image.h"

#include <cstdio>

#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "firmware/checksum.h"
#include "firmware/image.h"
#include "firmware/read_image.h"
#include "common/shown_word.h"

namespace {

struct difference {
    uint32_t first;  // offset of the first differing byte
    uint32_t count;  // differing bytes in all
};

difference compare(const uint8_t *want, const uint8_t *got, uint32_t len)
{
    difference d = {0, 0};
    for (uint32_t i = 0; i < len; i++) {
        if (want[i] == got[i])
            continue;
        if (d.count == 0)
            d.first = i;
        d.count++;
    }
    return d;
}

// The checksums a collector compares across runs, as an update's read-back
// gives them: the tool's CRC-32 of what the image holds and of what was read.
void note_crc_differ(const uint8_t *want, const uint8_t *got, uint32_t len)
{
    crc32_init(crc_poly);
    facts_crc_differ(crc32(crc_preset, want, static_cast<int>(len)), crc32(crc_preset, got, static_cast<int>(len)));
}

}  // namespace

int64_t load_verify_image(const char *image_path)
{
    int64_t loaded = load_checked_image(image_path);
    if (loaded < 0)
        return -1;
    // An image that ends at the flash part's offset has nothing to compare.
    if (loaded <= flash_image_file_offset) {
        say_format("%s has no firmware past offset 0x%X to verify !!!\n", shown(image_path).text,
                   flash_image_file_offset);
        facts_failed(run_failure::image_refused);
        return -1;
    }
    return loaded;
}

// The region is the one the whole-image path writes, trailer included, so a
// match means the device holds what an update of this image would leave.
int verify_flash_image(const uint8_t *image, uint32_t image_len)
{
    if (image_len <= flash_image_file_offset)
        return -1;
    uint32_t len = image_len - flash_image_file_offset;
    if (read_flash_image(len) < 0)
        return -1;
    difference d = compare(image + flash_image_file_offset, rcv_buf, len);
    facts_compared(d.first, d.count);
    if (d.count != 0) {
        say_format("verify err, flash differs from the image at 0x%05X: %u of %u bytes differ\n", d.first, d.count,
                   len);
        note_crc_differ(image + flash_image_file_offset, rcv_buf, len);
        facts_failed(run_failure::verify_mismatch);
        return -1;
    }
    say_format("verify successful, flash 0x00000-0x%05X holds the image\n", len - 1);
    return 0;
}
