// The update sequence: every check on the image comes before the first erase,
// and success is claimed only after the read-back matches.
#include "firmware/update.h"

#include <cstdio>

#include "device/flash_cmd.h"
#include "device/flash_erase.h"
#include "device/flash_rw.h"
#include "device/status_signal.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "firmware/bootloader_check.h"
#include "firmware/checksum.h"
#include "firmware/image.h"
#include "firmware/region_read.h"
#include "firmware/sector_plan.h"
#include "common/shown_word.h"

namespace {

// Where the payload comes from and goes to.
struct burn_plan {
    uint32_t burn_file_pos;
    uint32_t burn_start_addr;
    uint32_t burn_file_size;
    int bootloader_exit;     // 1: the bootloader in flash is left in place
    uint32_t flash_checked;  // flash from address 0 the bootloader check left in rcv_buf
};

// The write progress line: the bytes it has shown, 256 a chunk, out of the
// bytes the program step sends.
struct write_line {
    uint32_t shown;
    uint32_t total;
};

// An image that ends at the payload offset has nothing to write; its length
// less the offset must never become a size or a divisor.
int check_payload(const char *firm_file_name, uint32_t file_size_sum, uint32_t burn_file_pos)
{
    if (file_size_sum > burn_file_pos)
        return 0;
    say_format("%s has no firmware past offset 0x%X to write !!!\n", shown(firm_file_name).text, burn_file_pos);
    facts_failed(run_failure::image_refused);
    return -1;
}

int plan_burn(const char *firm_file_name, uint32_t file_size_sum, burn_plan *plan)
{
    int in = is_bootloader_in(snd_buf, file_size_sum, &plan->flash_checked);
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

// With --changed-only the flash of the region is compared before anything is
// erased. What the bootloader check read of it is taken as it is; the rest
// is read here. Sector 0 of the whole image is written whatever it holds:
// this path is taken when some bootloader sector differs, and a sector 0 that
// matched over a bootloader being rewritten would vouch for it half done.
int read_held_sectors(const burn_plan *plan, sector_plan *sectors)
{
    bool whole = plan->bootloader_exit == 0;
    uint32_t from = whole ? plan->flash_checked : 0;
    if (from < plan->burn_file_size &&
        read_flash_region_in(run_phase::check, rcv_buf + from, plan->burn_start_addr + from,
                             plan->burn_file_size - from) < 0)
        return -1;
    keep_sectors_held(sectors, rcv_buf, whole ? 1 : 0);
    return 0;
}

// An image that ends inside the bootloader leaves the rest of its sectors
// erased, where the check compares it as zeros: the flash never holds it
// whole, so --changed-only reads and then writes the bootloader every time.
void tell_bootloader_never_kept(const burn_plan *plan)
{
    uint32_t image_end_addr = plan->burn_file_pos + plan->burn_file_size - flash_image_file_offset;
    if (plan->bootloader_exit == 0 && image_end_addr < app_flash_addr)
        say_format("--changed-only: the image ends at flash 0x%05X, inside the bootloader (to 0x%05X): "
                   "the bootloader is written again, on every update\n",
                   image_end_addr, app_flash_addr - 1);
}

int plan_sectors(const burn_plan *plan, update_choices choices, sector_plan *sectors)
{
    if (choices.changed_only)
        tell_bootloader_never_kept(plan);
    plan_every_sector(snd_buf + plan->burn_file_pos, plan->burn_file_size, plan->burn_start_addr, choices, sectors);
    if (choices.changed_only && read_held_sectors(plan, sectors) < 0)
        return -1;
    facts_skipped(sectors_kept(*sectors), pages_not_programmed(*sectors));
    return 0;
}

int erase_planned(const sector_plan *sectors)
{
    uint32_t addrs[plan_sectors_max];
    uint32_t n = 0;
    for (uint32_t s = 0; s < sectors->count; s++) {
        if (sectors->write[s])
            addrs[n++] = sectors->start_addr + s * sector_size_bytes;
    }
    if (n == 0)
        return 0;
    facts_enter_phase(run_phase::erase);
    return erase_sector_list(addrs, n);
}

// Writes payload bytes from..to in chunks; the progress line counts chunks in
// the order they go out, 256 bytes each, so that it climbs as it always has
// whatever part of the payload comes first. After a stop by signal it shows
// no further step, and a chunk the stop kept back only ends the line begun,
// if any: the line that says the run was interrupted stands alone.
int program_range(const burn_plan *plan, uint32_t from, uint32_t to, write_line *line)
{
    for (uint32_t i = from; i < to;) {
        if (stop_signal() == 0) {
            int percent = static_cast<int>(line->shown * percent_full / line->total + 1);
            say_progress("\rwrite addr [%d%%]", percent);
            event_phase(run_phase::write);
            event_percent(percent);
        }
        uint32_t left = to - i;
        uint32_t len = left <= chunk_size_bytes ? left : chunk_size_bytes;
        int count = firm_write_buf(snd_buf + plan->burn_file_pos + i, plan->burn_start_addr + i, len);
        if (count < 0) {
            if (!refused_by_stop())
                say_line("write file error");
            else if (line->shown > 0)
                say_format("\n");
            facts_failed(run_failure::write_failed);
            return -1;
        }
        i += static_cast<uint32_t>(count);
        line->shown += chunk_size_bytes;
    }
    return 0;
}

int program_sector(const burn_plan *plan, const sector_plan *sectors, uint32_t s, write_line *line)
{
    for (uint32_t p = 0; p < pages_per_sector; p++) {
        uint32_t at = s * sector_size_bytes + p * chunk_size_bytes;
        uint32_t len = page_bytes(*sectors, s, p);
        if (len > 0 && !page_skipped(*sectors, s, p) && program_range(plan, at, at + len, line) < 0)
            return -1;
    }
    return 0;
}

// The bootloader check trusts flash sector 0 first: when the whole image is
// written, sector 0 goes last, so that however the update is cut off, a sector
// 0 that matches the image sits over a bootloader that matches too.
int program_planned(const burn_plan *plan, const sector_plan *sectors, write_line *line)
{
    bool sector_0_last = plan->bootloader_exit == 0;
    for (uint32_t i = 0; i < sectors->count; i++) {
        uint32_t s = sector_0_last ? (i + 1) % sectors->count : i;
        if (sectors->write[s] && program_sector(plan, sectors, s, line) < 0)
            return -1;
    }
    return 0;
}

// Bytes from..to of the region, the read-back's bytes from `before` on.
int read_back_range(const burn_plan *plan, uint32_t from, uint32_t to, uint32_t before, uint32_t total)
{
    if (firm_read_back_part(rcv_buf + from, plan->burn_start_addr + from, to - from, before, total) != 0) {
        if (!refused_by_stop())
            say_line("flash read err");
        return -1;
    }
    return 0;
}

// Each run of written sectors in one read, as a full update reads its whole
// region; the sectors left alone were read before, and rcv_buf has them.
int read_back_planned(const burn_plan *plan, const sector_plan *sectors)
{
    facts_enter_phase(run_phase::read_back);
    uint32_t total = bytes_to_read_back(*sectors), before = 0;
    for (uint32_t s = 0; s < sectors->count;) {
        uint32_t end = s;
        while (end < sectors->count && sectors->write[end])
            end++;
        uint32_t from = s * sector_size_bytes;
        uint32_t to = end * sector_size_bytes < plan->burn_file_size ? end * sector_size_bytes : plan->burn_file_size;
        if (to > from && read_back_range(plan, from, to, before, total) < 0)
            return -1;
        before += to > from ? to - from : 0;
        s = end + 1;
    }
    return 0;
}

int program_and_read_back(const burn_plan *plan, const sector_plan *sectors)
{
    write_line line = {0, bytes_to_program(*sectors)};
    if (line.total > 0) {
        facts_enter_phase(run_phase::write);
        if (program_planned(plan, sectors, &line) < 0)
            return -1;
        say_format("\n");
    }
    if (stop_signal() == 0) {
        say_line("verify ...");
        event_phase(run_phase::read_back);
    }
    return read_back_planned(plan, sectors);
}

// Says which sectors are done again; whether the bootloader's are among them.
bool announce_redo(const sector_plan &redo)
{
    bool bootloader = false;
    for (uint32_t s = 0; s < redo.count; s++) {
        if (!redo.write[s])
            continue;
        uint32_t addr = redo.start_addr + s * sector_size_bytes;
        bootloader = bootloader || addr < app_flash_addr;
        if (stop_signal() == 0)
            say_format("erase of sector 0x%05X left bytes in it: erasing and writing it whole again\n", addr);
    }
    return bootloader;
}

// --skip-blank leaves a page all 0xFF in the image to its sector's erase. One
// that does not read back so had its erase fail in part: that sector is
// erased and programmed whole once more, and read back. A bootloader sector
// redone on the whole-image path takes sector 0 with it, erased first and
// programmed last, so that sector 0 never vouches for a bootloader half redone.
int mend_unblank(const burn_plan *plan, sector_plan *sectors)
{
    sector_plan redo;
    if (sectors_left_unblank(*sectors, rcv_buf, &redo) == 0)
        return 0;
    if (announce_redo(redo) && plan->bootloader_exit == 0)
        redo.write[0] = true;
    for (uint32_t s = 0; s < redo.count; s++) {
        if (redo.write[s])
            sectors->blank_pages[s] = 0;
    }
    facts_skipped(sectors_kept(*sectors), pages_not_programmed(*sectors));
    if (erase_planned(&redo) < 0)
        return -1;
    return program_and_read_back(plan, &redo);
}

int verdict(const burn_plan *plan)
{
    if (verify(plan->burn_file_pos, plan->burn_file_size) != 0) {
        say_line("verify err, download faild");
        facts_failed(run_failure::verify_mismatch);
        return -1;
    }
    facts_read_back_matched();
    return 0;
}

int write_and_verify(const burn_plan *plan, sector_plan *sectors, update_choices choices)
{
    if (program_and_read_back(plan, sectors) < 0)
        return -1;
    if (choices.skip_blank && mend_unblank(plan, sectors) < 0)
        return -1;
    return verdict(plan);
}

// A device that has gone from the bus keeps whatever sector 0 got: the
// operator hears so, and the record cannot say what the flash holds.
void blank_sector_0()
{
    facts_enter_phase(run_phase::erase);
    if (erase_sector(0, 1) < 0) {
        facts_sector_0_left();
        say_line(
            "sector 0 could not be erased: the bootloader in flash may be incomplete, do not start the device !!!");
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
    return firm_write_image(firm_file_name, -1, update_choices{});
}

int firm_write_image(const char *firm_file_name, int64_t loaded, update_choices choices)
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
    sector_plan sectors;
    if (plan_sectors(&plan, choices, &sectors) < 0 || erase_planned(&sectors) < 0)
        return -1;
    if (write_and_verify(&plan, &sectors, choices) < 0) {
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
    say_line("download successful!");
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
