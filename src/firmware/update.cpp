// The update sequence: every check on the image comes before the first erase,
// and success is claimed only after the read-back matches.
#include "firmware/update.h"

#include <cstdio>

#include "device/flash_cmd.h"
#include "device/run_events.h"
#include "device/run_facts.h"
#include "device/stop.h"
#include "firmware/bootloader_check.h"
#include "firmware/checksum.h"
#include "firmware/image.h"
#include "common/shown_word.h"

namespace {

// Where the payload comes from and goes to.
struct burn_plan {
    uint32_t burn_file_pos;
    uint32_t burn_start_addr;
    uint32_t burn_file_size;
    int bootloader_exit;  // 1: the bootloader in flash is left in place
};

// An image that ends at the payload offset has nothing to write; its length
// less the offset must never become a size or a divisor.
int check_payload(const char *firm_file_name, uint32_t file_size_sum, uint32_t burn_file_pos)
{
    if (file_size_sum > burn_file_pos)
        return 0;
    printf("%s has no firmware past offset 0x%X to write !!!\n", shown(firm_file_name).text, burn_file_pos);
    facts_failed(run_failure::image_refused);
    return -1;
}

int plan_burn(const char *firm_file_name, uint32_t file_size_sum, burn_plan *plan)
{
    int in = is_bootloader_in(snd_buf, file_size_sum);
    if (in < 0)
        return -1;
    plan->bootloader_exit = in > 0 ? 1 : 0;
    plan->burn_file_pos = in > 0 ? app_file_offset : flash_image_file_offset;
    plan->burn_start_addr = in > 0 ? app_flash_addr : 0;
    if (check_payload(firm_file_name, file_size_sum, plan->burn_file_pos) < 0)
        return -1;
    plan->burn_file_size = file_size_sum - plan->burn_file_pos;
    facts_bootloader(plan->bootloader_exit == 1);
    return 0;
}

// Writes payload bytes from..to in chunks; the progress line counts chunks in
// the order they go out, 256 bytes each, so that it climbs as it always has
// whatever part of the payload comes first. After a stop by signal it shows
// no further step, and a chunk the stop kept back only ends the line begun,
// if any: the line that says the run was interrupted stands alone.
int program_range(const burn_plan *plan, uint32_t from, uint32_t to, uint32_t *shown)
{
    for (uint32_t i = from; i < to;) {
        if (stop_signal() == 0) {
            int percent = static_cast<int>(*shown * percent_full / plan->burn_file_size + 1);
            printf("\rwrite addr [%d%%]", percent);
            fflush(stdout);
            event_phase(run_phase::write);
            event_percent(percent);
        }
        uint32_t left = to - i;
        uint32_t len = left <= chunk_size_bytes ? left : chunk_size_bytes;
        int count = firm_write_buf(snd_buf + plan->burn_file_pos + i, plan->burn_start_addr + i, len);
        if (count < 0) {
            if (!refused_by_stop())
                puts("write file error");
            else if (*shown > 0)
                printf("\n");
            facts_failed(run_failure::write_failed);
            return -1;
        }
        i += static_cast<uint32_t>(count);
        *shown += chunk_size_bytes;
    }
    return 0;
}

// The bootloader check trusts flash sector 0 first: when the whole image is
// written, sector 0 goes last, so that however the update is cut off, a sector
// 0 that matches the image sits over a bootloader that matches too.
int program(const burn_plan *plan)
{
    uint32_t size = plan->burn_file_size;
    uint32_t split = plan->bootloader_exit == 0 && size > sector_size_bytes ? sector_size_bytes : 0;
    uint32_t shown = 0;
    facts_enter_phase(run_phase::write);
    if (program_range(plan, split, size, &shown) < 0)
        return -1;
    return program_range(plan, 0, split, &shown);
}

int read_back_and_verify(const burn_plan *plan)
{
    facts_enter_phase(run_phase::read_back);
    if (firm_read_back(rcv_buf, plan->burn_start_addr, plan->burn_file_size) != 0) {
        if (!refused_by_stop())
            puts("flash read err");
        return -1;
    }
    if (verify(plan->burn_file_pos, plan->burn_file_size) != 0) {
        puts("verify err, download faild");
        facts_failed(run_failure::verify_mismatch);
        return -1;
    }
    facts_read_back_matched();
    return 0;
}

int write_and_verify(const burn_plan *plan)
{
    if (program(plan) < 0)
        return -1;
    printf("\n");
    if (stop_signal() == 0) {
        puts("verify ...");
        event_phase(run_phase::read_back);
    }
    return read_back_and_verify(plan);
}

// A device that has gone from the bus keeps whatever sector 0 got: the
// operator hears so, and the record cannot tell what the flash holds.
void blank_sector_0()
{
    facts_enter_phase(run_phase::erase);
    if (erase_sector(0, 1) < 0) {
        facts_sector_0_left();
        puts("sector 0 could not be erased: the bootloader in flash may be incomplete, do not start the device !!!");
    }
}

}  // namespace

// The payload starts at 0x32000 at the earliest: an image that ends there is
// refused by every update. Past it only the bootloader check can still refuse
// an image, one that ends within a bootloader the flash already holds; after
// the fallback erase that is a bootloader whose first sector is blank, which
// the erased sector 0 then equals, so the erase took nothing the image has.
int check_update_payload(const char *firm_file_name, uint32_t file_size_sum)
{
    return check_payload(firm_file_name, file_size_sum, flash_image_file_offset);
}

int firm_write_file(const char *firm_file_name)
{
    return firm_write_image(firm_file_name, -1);
}

int firm_write_image(const char *firm_file_name, int64_t loaded)
{
    facts_enter_phase(run_phase::check);
    set_feature_status_1();
    if (loaded < 0)
        loaded = load_checked_image(firm_file_name);
    if (loaded < 0)
        return -1;
    uint32_t file_size_sum = static_cast<uint32_t>(loaded);
    init_device();
    set_feature_status_1();
    burn_plan plan;
    if (plan_burn(firm_file_name, file_size_sum, &plan) < 0)
        return -1;
    facts_enter_phase(run_phase::erase);
    if (erase_sector(plan.burn_start_addr, (plan.burn_file_size >> 12) + 1) < 0)
        return -1;
    if (write_and_verify(&plan) < 0) {
        // A bootloader written in part, or not verified, must neither be
        // started nor, on the next run, pass for the image's own: the check
        // looks at sector 0 only, so sector 0 is blanked again. A bootloader
        // left in place is known good and is left alone. A stop by signal
        // lets this one erase through, with no progress line.
        event_failed_here();
        stop_let_cleanup_through();
        if (plan.bootloader_exit == 0)
            blank_sector_0();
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
    if (sent == got)
        return 0;
    facts_crc_differ(sent, got);
    return -1;
}
