// What an image file holds and whether an update would take it, found
// without a device: the same checks as an update's, in the same order, reported
// as facts rather than refused at the first.
#pragma once

#include <cstdint>

#include "ledger/run_facts.h"

enum class image_refusal : uint8_t {
    none,
    too_long,       // larger than the tool loads
    read_short,     // fewer bytes read than the file system gives: changed, or a read error
    trailer_wrong,  // the last four bytes are not the checksum of the rest
    no_payload,     // it ends at or before the flash image's offset
};

struct image_report {
    uint64_t file_bytes;
    uint32_t loaded_bytes;
    bool has_trailer;       // at least four bytes were loaded
    uint32_t trailer;       // the checksum the trailer holds
    uint32_t crc_computed;  // the checksum of the bytes before it
    bool whole;             // the file was loaded whole: its SHA-256 is the file's
    char sha256[sha256_text_bytes];
    image_refusal refusal;  // the first check an update would refuse it by
};

// The image loaded into snd_buf and looked at; 0, or -1 after the line that
// says why the file could not be read at all.
int report_image(const char *image_path, image_report *r);
