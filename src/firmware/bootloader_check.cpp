// Whether the bootloader in flash is the image's own: if sector 0 matches, the
// update leaves the bootloader's sectors alone and writes only what follows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device/flash_cmd.h"
#include "firmware/image.h"
#include "firmware/update.h"

namespace {

// Bytes the file does not have stay zero in file_buf.
int read_first_flash_sector(const char *firm_file_name, uint8_t *file_buf)
{
    int fd = open(firm_file_name, O_RDONLY);
    if (fd < 0) {
        printf("File  %s open faild, %s !!!\n", firm_file_name, strerror(errno));
        return -1;
    }
    if (lseek(fd, flash_image_file_offset, SEEK_SET) < 0) {
        close(fd);
        return -1;
    }
    ssize_t got = read(fd, file_buf, sector_size_bytes);
    if (got < 0) {
        printf("File  %s read faild, %s !!!\n", firm_file_name, strerror(errno));
        close(fd);
        return -1;
    }
    // One more try for a short read; what it brings, if anything, is enough.
    if (got > 0 && static_cast<uint32_t>(got) < sector_size_bytes)
        (void)!read(fd, file_buf + got, sector_size_bytes - static_cast<uint32_t>(got));
    close(fd);
    return 0;
}

}  // namespace

int is_bootloader_in(const char *firm_file_name)
{
    uint8_t file_buf[sector_size_bytes] = {};
    uint8_t flash_buf[sector_size_bytes] = {};
    if (read_first_flash_sector(firm_file_name, file_buf) < 0)
        return -1;
    if (firm_read_mem(flash_buf, 0, sector_size_bytes) != 0) {
        puts("flash read err");
        return -1;
    }
    return memcmp(file_buf, flash_buf, sector_size_bytes) == 0 ? 1 : 0;
}
