// The image's minisign signature against the release keys a line trusts:
// checked on the loaded bytes, before any USB, so that only an image a key
// holder signed reaches a device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/signature_trust.h"
#include "firmware/minisign_files.h"

// The longest refusal line, with room for two paths shown in full.
constexpr size_t signature_refusal_bytes = 3 * 4096;

// What the check found, for a report: the signature file's own claims once
// it parsed, trusted or not.
struct signature_seen {
    bool parsed = false;
    bool prehashed = false;
    char key_id[key_id_text_bytes] = "";
    char trusted_comment[trusted_comment_bytes_max + 1] = "";
    char refusal[signature_refusal_bytes] = "";  // the one line that refuses the image, or ""
};

// 0 when the n bytes of the image at image_path carry a valid signature by
// one of the trusted keys, else -1 with seen->refusal set; prints nothing.
int verify_image_signature(const char *image_path, const uint8_t *image, size_t n, const signature_trust &trust,
                           signature_seen *seen);
// The check of a run: nothing without --pubkey; else as above, the refusal
// printed and noted, the trusted key id and comment noted for the record.
int check_image_signature(const char *image_path, const uint8_t *image, size_t n, const signature_trust &trust);
