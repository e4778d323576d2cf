// The fuzz targets' own checksum, in-memory image file and output silencing.
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"

namespace fuzz {

namespace {

constexpr uint32_t reflected_poly = 0xEDB88320;
constexpr uint32_t crc_start = 0xFFFFFFFF;
constexpr uint32_t trailer_size_bytes = 4;

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c >> 1) ^ ((c & 1) ? reflected_poly : 0);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

}  // namespace

uint32_t jamcrc(const uint8_t *p, size_t n)
{
    uint32_t crc = crc_start;
    for (size_t i = 0; i < n; i++)
        crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF];
    return crc;
}

bool trailer_valid(const uint8_t *p, size_t n)
{
    if (n < trailer_size_bytes)
        return false;
    uint32_t c = jamcrc(p, n - trailer_size_bytes);
    const uint8_t *t = p + n - trailer_size_bytes;
    return t[0] == static_cast<uint8_t>(c >> 24) && t[1] == static_cast<uint8_t>(c >> 16) &&
        t[2] == static_cast<uint8_t>(c >> 8) && t[3] == static_cast<uint8_t>(c);
}

void seal(uint8_t *p, size_t n)
{
    if (n < trailer_size_bytes)
        return;
    uint32_t c = jamcrc(p, n - trailer_size_bytes);
    uint8_t *t = p + n - trailer_size_bytes;
    t[0] = static_cast<uint8_t>(c >> 24);
    t[1] = static_cast<uint8_t>(c >> 16);
    t[2] = static_cast<uint8_t>(c >> 8);
    t[3] = static_cast<uint8_t>(c);
}

void fill_repeating(uint8_t *p, size_t n, const uint8_t *body, size_t body_size)
{
    if (body_size == 0) {
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>(i * 131 + 7);
        return;
    }
    for (size_t done = 0; done < n; done += body_size)
        memcpy(p + done, body, std::min(body_size, n - done));
}

MemFile::MemFile()
{
    fd_ = memfd_create("zimflash-fuzz-image", 0);
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemFile::write(const uint8_t *p, size_t n)
{
    FUZZ_CHECK(ftruncate(fd_, 0) == 0, "cannot empty the image file");
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd_, p + done, n - done, static_cast<off_t>(done));
        FUZZ_CHECK(w > 0, "cannot write the image file");
        done += static_cast<size_t>(w);
    }
}

bool verbose()
{
    static const bool on = getenv("ZIMFLASH_FUZZ_VERBOSE") != nullptr;
    return on;
}

void quiet_stdout()
{
    if (!verbose())
        FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
}

}  // namespace fuzz
