// The fuzz targets' image trailer, in-memory image file and output silencing.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"
#include "images.h"

namespace fuzz {

namespace {

using wire::flash_part_offset;
using wire::sector_bytes;
using wire::trailer_bytes;

// Stays -1 until capture_stdout() runs, which is how take_stdout() tells that nothing is being
// captured.
int stdout_fd = -1;


}  // namespace

bool trailer_valid(const uint8_t *p, size_t n)
{
    // Tested first because n - trailer_bytes is unsigned and would wrap for a shorter buffer.
    if (n < trailer_bytes)
        return false;
    uint32_t c = images::jamcrc(p, n - trailer_bytes);
    const uint8_t *t = p + n - trailer_bytes;
    return t[0] == static_cast<uint8_t>(c >> 24) && t[1] == static_cast<uint8_t>(c >> 16) &&
        t[2] == static_cast<uint8_t>(c >> 8) && t[3] == static_cast<uint8_t>(c);
}

void seal(uint8_t *p, size_t n)
{
    // A buffer too short for a trailer is left as it is, so a sealed image can still fail
    // trailer_valid().
    if (n < trailer_bytes)
        return;
    uint32_t c = images::jamcrc(p, n - trailer_bytes);
    uint8_t *t = p + n - trailer_bytes;
    t[0] = static_cast<uint8_t>(c >> 24);
    t[1] = static_cast<uint8_t>(c >> 16);
    t[2] = static_cast<uint8_t>(c >> 8);
    t[3] = static_cast<uint8_t>(c);
}

std::vector<uint8_t> first_flash_sector(const std::vector<uint8_t> &img)
{
    std::vector<uint8_t> s(sector_bytes, 0);
    // The strict test keeps the subtraction below from wrapping; an image that ends at or before
    // the offset yields all zeros.
    if (img.size() > flash_part_offset)
        std::copy_n(img.begin() + flash_part_offset,
                    std::min<size_t>(sector_bytes, img.size() - flash_part_offset), s.begin());
    return s;
}

void fill_repeating(uint8_t *p, size_t n, const uint8_t *body, size_t body_size)
{
    // An empty body must leave here, as the modulo below would divide by zero. The pattern starts
    // 7, 138, 13.
    if (body_size == 0) {
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>(i * 131 + 7);
        return;
    }
    // Doubling what is filled: a few copies rather than one per body.
    size_t done = std::min(body_size, n);
    memcpy(p, body, done);
    while (done < n) {
        // Copying whole bodies from the start keeps the repeat in phase, and a step never exceeds
        // done, so the ranges cannot overlap. A 3-byte body with n = 10 fills 3, 6, then 10 bytes.
        size_t step = std::min(done - done % body_size, n - done);
        memcpy(p + done, p, step);
        done += step;
    }
}

void make_image(std::vector<uint8_t> &img, bool raw, size_t size, const uint8_t *body, size_t body_size,
                bool sealed)
{
    if (raw) {
        img.assign(body, body + body_size);
    } else {
        img.resize(size);
        fill_repeating(img.data(), img.size(), body, body_size);
    }
    // Comes after the fill, since the checksum covers the final bytes and the trailer replaces the
    // last ones.
    if (sealed)
        seal(img.data(), img.size());
}

MemFile::MemFile()
{
    fd_ = memfd_create("zimflash-fuzz-image", 0);
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    // Opening this path gives a reader its own file offset, and it works only while fd_ stays
    // open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

// Overwritten in place and then cut to size, so that the pages of the last
// image are reused rather than given back and faulted in again.
void MemFile::write(const uint8_t *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd_, p + done, n - done, static_cast<off_t>(done));
        // Zero counts as failure too, or the loop would never advance; a short write just goes
        // round again.
        FUZZ_CHECK(w > 0, "cannot write the image file");
        done += static_cast<size_t>(w);
    }
    FUZZ_CHECK(ftruncate(fd_, static_cast<off_t>(n)) == 0, "cannot cut the image file to size");
}

bool verbose()
{
    static const bool on = getenv("ZIMFLASH_FUZZ_VERBOSE") != nullptr;
    return on;
}

MemFile &image_file()
{
    static MemFile file;
    return file;
}

void quiet_stdout()
{
    if (!verbose())
        FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
}

void capture_stdout()
{
    stdout_fd = memfd_create("zimflash-fuzz-stdout", 0);
    // The flush comes before dup2 so that text already buffered goes to the old stdout and not
    // into the capture.
    FUZZ_CHECK(stdout_fd >= 0 && fflush(stdout) == 0 && dup2(stdout_fd, STDOUT_FILENO) == STDOUT_FILENO,
               "cannot capture stdout");
}

std::string take_stdout()
{
    FUZZ_CHECK(stdout_fd >= 0 && fflush(stdout) == 0, "stdout not captured");
    // dup2 made both descriptors share one offset, so the position is the number of bytes written
    // since the last rewind.
    off_t size = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(size), '\0');
    FUZZ_CHECK(pread(stdout_fd, out.data(), out.size(), 0) == size, "cannot read the captured stdout");
    // Without the rewind, the next output would land at the old offset, behind a gap of zeros.
    FUZZ_CHECK(ftruncate(stdout_fd, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0, "cannot empty stdout");
    if (verbose())
        fprintf(stderr, "%s", out.c_str());
    return out;
}

}  // namespace fuzz
