// The image's facts for --inspect, by the update's own pieces: its load, its
// checksum and its SHA-256, so that the verdict cannot drift from an update's.
#include "firmware/image_report.h"

#include <cstdio>

#include "ledger/say.h"
#include "firmware/checksum.h"
#include "firmware/file_size.h"
#include "firmware/image.h"
#include "firmware/image_digest.h"

namespace {

uint32_t big_endian_at(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

image_refusal first_refusal(const image_report &r)
{
    if (r.file_bytes > image_buf_bytes)
        return image_refusal::too_long;
    if (r.file_bytes != r.loaded_bytes)
        return image_refusal::read_short;
    if (checkout_file_ok(snd_buf, r.loaded_bytes) < 0)
        return image_refusal::trailer_wrong;
    return r.loaded_bytes <= flash_image_file_offset ? image_refusal::no_payload : image_refusal::none;
}

}  // namespace

int report_image(const char *image_path, image_report *r)
{
    *r = image_report{};
    int64_t loaded = load_image(image_path);
    if (loaded < 0)
        return -1;
    r->loaded_bytes = static_cast<uint32_t>(loaded);
    r->file_bytes = get_file_size(image_path);
    r->has_trailer = r->loaded_bytes >= trailer_bytes;
    if (r->has_trailer) {
        r->trailer = big_endian_at(snd_buf + r->loaded_bytes - trailer_bytes);
        crc32_init(crc_poly);
        r->crc_computed = crc32(crc_preset, snd_buf, static_cast<int>(r->loaded_bytes - trailer_bytes));
    }
    if (sha256_text(snd_buf, r->loaded_bytes, r->sha256) < 0) {
        say_line("Cannot compute the image's SHA-256");
        return -1;
    }
    r->refusal = first_refusal(*r);
    r->whole = r->file_bytes == r->loaded_bytes;
    return 0;
}
