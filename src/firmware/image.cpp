// The image and read-back buffers, fixed for the life of the process so that
// an update allocates nothing, and the one way an image gets into them.
#include "firmware/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "firmware/checksum.h"
#include "firmware/file_size.h"
#include "firmware/image_digest.h"
#include "common/shown_word.h"

uint8_t snd_buf[image_buf_bytes];
uint8_t rcv_buf[image_buf_bytes];

namespace {

constexpr size_t load_read_bytes = 256;

}  // namespace

int64_t load_image(const char *firm_file_name)
{
    int fd = open(firm_file_name, O_RDONLY);
    if (fd < 0) {
        say_format("File  %s open faild, %s !!!\n", shown(firm_file_name).text, strerror(errno));
        return -1;
    }
    uint8_t *pos = snd_buf;
    uint8_t *end = snd_buf + image_buf_bytes;
    while (pos < end) {
        size_t room = static_cast<size_t>(end - pos);
        ssize_t count = read(fd, pos, room < load_read_bytes ? room : load_read_bytes);
        if (count <= 0)
            break;
        pos += count;
    }
    close(fd);
    return pos - snd_buf;
}

namespace {

// The loaded length against the file's whole size, in 64 bits: a file larger
// than the buffer, cut short by a read error, or changed while it was read
// must not pass.
int check_image(const char *firm_file_name, uint32_t file_size_sum)
{
    uint64_t file_size = get_file_size(firm_file_name);
    if (file_size != file_size_sum) {
        say_line("Firm bin file read err");
        return -1;
    }
    if (checkout_file_ok(snd_buf, file_size_sum) < 0) {
        say_format("%s file is not correct!!!\n", shown(firm_file_name).text);
        return -1;
    }
    return 0;
}

// The checksum the trailer holds, most significant byte first.
uint32_t trailer_of(uint32_t len)
{
    const uint8_t *t = snd_buf + len - trailer_bytes;
    return static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 | static_cast<uint32_t>(t[2]) << 8 |
           t[3];
}

}  // namespace

int64_t load_checked_image(const char *firm_file_name)
{
    memset(snd_buf, 0, image_buf_bytes);
    int64_t loaded = load_image(firm_file_name);
    char sha256[sha256_text_bytes] = "";
    if (loaded < 0 || check_image(firm_file_name, static_cast<uint32_t>(loaded)) < 0 ||
        sha256_text(snd_buf, static_cast<size_t>(loaded), sha256) < 0) {
        facts_failed(run_failure::image_refused);
        return -1;
    }
    facts_image_checked(static_cast<uint32_t>(loaded), trailer_of(static_cast<uint32_t>(loaded)), sha256);
    return loaded;
}
