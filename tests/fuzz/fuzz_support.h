// What the fuzz targets need besides the tool: an image trailer by a
// checksum not the tool's (the simulated world's, zlib's CRC-32), an image
// file in memory that the tool opens by path, a quiet stdout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire_facts.h"

namespace fuzz {

// Whether the last four of n bytes are, most significant first, the checksum
// of those before them, as images::jamcrc works it out: the oracle does not
// share the tool's mistakes.
bool trailer_valid(const uint8_t *p, size_t n);

// Writes that trailer.
void seal(uint8_t *p, size_t n);

// The image's first flash sector as the tool compares it with flash sector 0:
// bytes the file does not have count as zero.
std::vector<uint8_t> first_flash_sector(const std::vector<uint8_t> &img);

// Fills n bytes with body repeated, or with a fixed pattern when body is empty.
void fill_repeating(uint8_t *p, size_t n, const uint8_t *body, size_t body_size);

// Makes img the body itself when raw, else size bytes of the body repeated;
// when sealed, with a valid trailer. img keeps its storage from call to call.
void make_image(std::vector<uint8_t> &img, bool raw, size_t size, const uint8_t *body, size_t body_size,
                bool sealed);

// A file that lives in memory and is named by a path, rewritten per input:
// nothing is left behind when a fuzzer dies on a crash.
class MemFile {
public:
    MemFile();
    void write(const uint8_t *p, size_t n);
    const char *path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// The one image file of a target, made on first use.
MemFile &image_file();

// The tool's progress output would drown the fuzzer's; ZIMFLASH_FUZZ_VERBOSE
// set in the environment keeps it, for a look at one input, and has the
// targets tell on stderr what each input made the tool do.
void quiet_stdout();
bool verbose();

// Standard output kept in memory from now on, for a target that checks the
// tool's messages; take_stdout() returns what was written since the last call
// (echoing it to stderr when verbose) and starts afresh.
void capture_stdout();
std::string take_stdout();

}  // namespace fuzz
