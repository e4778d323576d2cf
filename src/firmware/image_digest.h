// The image's SHA-256: what a line pins to be sure the file is the one it
// approved, where the CRC-32 trailer only shows that a file is undamaged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ledger/run_facts.h"

// The SHA-256 of n bytes as 64 lower-case hex digits; 0, or -1 when the
// library fails, silently.
int sha256_text(const uint8_t *bytes, size_t n, char (&text)[sha256_text_bytes]);

// The image loaded into snd_buf (loaded bytes) against --sha256's digest,
// 64 hex digits in either case; 0 when pin is null or the digests are the
// same, else -1 after the one line that says so.
int check_image_pin(const char *image_path, int64_t loaded, const char *pin);
