// zimflash-mkimage: writes a merged image that zimflash takes, from a boot
// program, a bootloader and the rest of the flash image.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "merged_image.h"

namespace {

// The limits and offsets printed come from the same constants the layout code uses, so the
// arguments must stay in the order of the conversions in the text.
void usage(FILE *to)
{
    fprintf(to,
            "usage: zimflash-mkimage BOOT BOOTLOADER REST OUTPUT\n"
            "\n"
            "Writes to OUTPUT a merged image for zimflash:\n"
            "  file offset 0x00000  BOOT, the boot program a device in boot identity runs\n"
            "                       (at most %u bytes; the %u-byte boot area is padded with 0x%02X)\n"
            "  file offset 0x%05X  BOOTLOADER, flash 0x0000 (at most %u bytes, padded with 0x%02X)\n"
            "  file offset 0x%05X  REST, flash 0x%04X on (at most %u bytes)\n"
            "  last 4 bytes         CRC-32/JAMCRC of everything before, most significant byte first\n"
            "The image is at most %u bytes. BOOT and BOOTLOADER must not be empty; REST may be.\n"
            "Exit status: 0 when OUTPUT is written, 1 when a part does not fit or a file fails, 2 on\n"
            "wrong usage.\n",
            boot_program_max_bytes, flash_image_file_offset, boot_area_fill, flash_image_file_offset,
            bootloader_max_bytes, flash_fill, app_file_offset, app_flash_addr, rest_max_bytes, image_buf_bytes);
}

// Reads at most max_bytes + 1 bytes: enough to tell that a part does not fit
// without reading all of a large file, or forever from a device.
int read_part(const char *path, uint32_t max_bytes, std::vector<uint8_t> &bytes)
{
    // Returns 0 with bytes cut to what was read, or -1 after printing the reason. An oversized
    // part is no error here: it comes back as max_bytes + 1 bytes, which make_merged_image
    // refuses.
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "zimflash-mkimage: %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Widened to size_t before adding 1, so the sum cannot wrap at 32 bits.
    bytes.assign(size_t{max_bytes} + 1, 0);
    size_t got = 0;
    // A read may return fewer bytes than asked for, as from a pipe, so reading goes on until end
    // of file or a full buffer.
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "zimflash-mkimage: %s: %s\n", path, strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return 0;
}

int write_image(const char *path, const std::vector<uint8_t> &image)
{
    // An existing file is emptied here, so its old content is lost even if the write then fails.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        fprintf(stderr, "zimflash-mkimage: %s: %s\n", path, strerror(errno));
        return -1;
    }
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Saved before close, which may set errno itself; the first error is the one reported.
    int err = done < image.size() ? errno : 0;
    // Some file systems report a failed write only at close, so a full count of bytes written is
    // not yet success.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (done < image.size() || err != 0) {
        fprintf(stderr, "zimflash-mkimage: %s: %s\n", path, strerror(err != 0 ? err : EIO));
        // A cut image must not be left for zimflash to be pointed at.
        unlink(path);
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc != 5) {
        usage(stderr);
        return 2;
    }
    const char *names[3] = {argv[1], argv[2], argv[3]};
    const uint32_t max_bytes[3] = {boot_program_max_bytes, bootloader_max_bytes, rest_max_bytes};
    std::vector<uint8_t> parts[3];
    // Every part is in memory and checked before OUTPUT is opened, so a missing or oversized part
    // leaves an existing OUTPUT as it was.
    for (int i = 0; i < 3; i++) {
        if (read_part(names[i], max_bytes[i], parts[i]) < 0)
            return 1;
    }
    std::vector<uint8_t> image;
    std::string why;
    if (make_merged_image(parts[0], parts[1], parts[2], image, why) < 0) {
        fprintf(stderr, "zimflash-mkimage: %s\n", why.c_str());
        return 1;
    }
    if (write_image(argv[4], image) < 0)
        return 1;
    // The total exceeds the sum of the parts by padding and trailer: with an empty REST it is
    // 0x39000 + 4 = 233476 bytes.
    printf("%s: %zu bytes (boot program %zu, bootloader %zu, rest %zu)\n", argv[4], image.size(), parts[0].size(),
           parts[1].size(), parts[2].size());
    return 0;
}
