// The update sequence: every check on the image comes before the first erase,
// and success is claimed only after the read-back matches.
#include "firmware/update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device/file_size.h"
#include "device/flash_cmd.h"
#include "firmware/checksum.h"
#include "firmware/image.h"

namespace {

constexpr size_t load_read_bytes = 256;

// Where the payload comes from and goes to.
struct burn_plan {
    uint32_t burn_file_pos;
    uint32_t burn_start_addr;
    uint32_t burn_file_size;
    int bootloader_exit;  // 1: the bootloader in flash is left in place
};

// Reads the file into snd_buf, up to its size; returns the loaded length, or -1.
int64_t load_image(const char *firm_file_name)
{
    int fd = open(firm_file_name, O_RDONLY);
    if (fd < 0) {
        printf("File  %s open faild, %s !!!\n", firm_file_name, strerror(errno));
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

// The loaded length against the file's whole size, in 64 bits: a file larger
// than the buffer, cut short by a read error, or changed while it was read
// must not pass.
int check_image(const char *firm_file_name, uint32_t file_size_sum)
{
    uint64_t file_size = get_file_size(firm_file_name);
    if (file_size != file_size_sum) {
        puts("Firm bin file read err");
        return -1;
    }
    if (checkout_file_ok(snd_buf, file_size_sum) < 0) {
        printf("%s file is not correct!!!\n", firm_file_name);
        return -1;
    }
    return 0;
}

int plan_burn(const char *firm_file_name, uint32_t file_size_sum, burn_plan *plan)
{
    int in = is_bootloader_in(firm_file_name);
    if (in < 0)
        return -1;
    plan->bootloader_exit = in > 0 ? 1 : 0;
    plan->burn_file_pos = in > 0 ? app_file_offset : flash_image_file_offset;
    plan->burn_start_addr = in > 0 ? app_flash_addr : 0;
    // An image that ends at the payload offset has nothing to write; its
    // length less the offset must never become a size or a divisor.
    if (file_size_sum <= plan->burn_file_pos) {
        printf("%s has no firmware past offset 0x%X to write !!!\n", firm_file_name, plan->burn_file_pos);
        return -1;
    }
    plan->burn_file_size = file_size_sum - plan->burn_file_pos;
    return 0;
}

int program(const burn_plan *plan)
{
    uint32_t tmp_flash_addr = plan->burn_start_addr;
    uint32_t i = 0;
    for (;;) {
        printf("\rwrite addr [%d%%]", static_cast<int>(i * percent_full / plan->burn_file_size + 1));
        fflush(stdout);
        uint32_t left = plan->burn_file_size - i;
        uint32_t len = left <= chunk_size_bytes ? left : chunk_size_bytes;
        int count = firm_write_buf(snd_buf + plan->burn_file_pos + i, tmp_flash_addr, len);
        if (count < 0) {
            puts("write file error");
            return -1;
        }
        if (left <= chunk_size_bytes)
            return 0;
        tmp_flash_addr += static_cast<uint32_t>(count);
        i += static_cast<uint32_t>(count);
    }
}

int read_back_and_verify(const burn_plan *plan)
{
    if (firm_read_mem(rcv_buf, plan->burn_start_addr, plan->burn_file_size) != 0) {
        puts("flash read err");
        return -1;
    }
    if (verify(plan->burn_file_pos, plan->burn_file_size) != 0) {
        puts("verify err, download faild");
        return -1;
    }
    return 0;
}

int write_and_verify(const burn_plan *plan)
{
    if (program(plan) < 0)
        return -1;
    printf("\n");
    puts("verify ...");
    return read_back_and_verify(plan);
}

}  // namespace

int firm_write_file(const char *firm_file_name)
{
    memset(snd_buf, 0, image_buf_bytes);
    set_feature_status_1();
    int64_t loaded = load_image(firm_file_name);
    if (loaded < 0 || check_image(firm_file_name, static_cast<uint32_t>(loaded)) < 0)
        return -1;
    uint32_t file_size_sum = static_cast<uint32_t>(loaded);
    init_device();
    set_feature_status_1();
    burn_plan plan;
    if (plan_burn(firm_file_name, file_size_sum, &plan) < 0)
        return -1;
    if (erase_sector(plan.burn_start_addr, (plan.burn_file_size >> 12) + 1) < 0)
        return -1;
    if (write_and_verify(&plan) < 0) {
        // A bootloader written in part, or not verified, must neither be
        // started nor, on the next run, pass for the image's own: the check
        // looks at sector 0 only, so sector 0 is blanked again. A bootloader
        // left in place is known good and is left alone. A device that has
        // gone from the bus keeps whatever sector 0 got, and the operator
        // must hear that the erase line above did not happen.
        if (plan.bootloader_exit == 0 && erase_sector(0, 1) < 0)
            puts("sector 0 could not be erased: the bootloader in flash may be incomplete, do not start the device !!!");
        return -1;
    }
    puts("download successful!");
    set_feature_status_2();
    return 0;
}

int verify(uint32_t file_start_pos, uint32_t file_size)
{
    crc32_init(crc_poly);
    uint32_t sent = crc32(crc_preset, snd_buf + file_start_pos, static_cast<int>(file_size));
    uint32_t got = crc32(crc_preset, rcv_buf, static_cast<int>(file_size));
    return sent == got ? 0 : -1;
}
