// The plan of an update sector by sector: what it writes, and what it may
// leave because the flash already has it or the erase gives it.
#include "firmware/sector_plan.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint8_t erased_byte = 0xFF;

bool all_erased(const uint8_t *bytes, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        if (bytes[i] != erased_byte)
            return false;
    }
    return true;
}

uint32_t page_at(uint32_t s, uint32_t p)
{
    return s * sector_size_bytes + p * chunk_size_bytes;
}

// Bit p stands for page p, so a sector with only pages 0 and 2 blank gives 0x0005. A page with no
// payload stays unmarked, and a short last page is judged by its payload bytes alone.
uint16_t blank_pages_of(const sector_plan &plan, uint32_t s)
{
    uint16_t blank = 0;
    for (uint32_t p = 0; p < pages_per_sector; p++) {
        uint32_t len = page_bytes(plan, s, p);
        if (len > 0 && all_erased(plan.payload + page_at(s, p), len))
            blank = static_cast<uint16_t>(blank | (1u << p));
    }
    return blank;
}

// `at` counts from the payload's start, not from flash address 0: both buffers begin at
// start_addr's byte. A zero len compares equal.
bool flash_holds(const sector_plan &plan, const uint8_t *flash, uint32_t at, uint32_t len)
{
    return memcmp(flash + at, plan.payload + at, len) == 0;
}

// A page all 0xFF in the image that the program step left to the erase, and
// that reads otherwise.
bool left_page_unblank(const sector_plan &plan, const uint8_t *flash, uint32_t s)
{
    for (uint32_t p = 0; p < pages_per_sector; p++) {
        if (page_skipped(plan, s, p) && !flash_holds(plan, flash, page_at(s, p), page_bytes(plan, s, p)))
            return true;
    }
    return false;
}

}  // namespace

uint32_t sector_payload_bytes(const sector_plan &plan, uint32_t s)
{
    uint32_t from = s * sector_size_bytes;
    // Must come before the subtraction, which is unsigned and would wrap for the extra sector past
    // the payload.
    if (from >= plan.payload_bytes)
        return 0;
    uint32_t left = plan.payload_bytes - from;
    return left < sector_size_bytes ? left : sector_size_bytes;
}

uint32_t page_bytes(const sector_plan &plan, uint32_t s, uint32_t p)
{
    uint32_t in_sector = sector_payload_bytes(plan, s);
    uint32_t from = p * chunk_size_bytes;
    if (from >= in_sector)
        return 0;
    // With 0x1180 payload bytes, sector 1 holds 0x180: page 0 gets 0x100, page 1 gets 0x80 and
    // page 2 gets 0.
    return in_sector - from < chunk_size_bytes ? in_sector - from : chunk_size_bytes;
}

bool page_skipped(const sector_plan &plan, uint32_t s, uint32_t p)
{
    return (plan.blank_pages[s] >> p & 1u) != 0;
}

void plan_every_sector(const uint8_t *payload, uint32_t payload_bytes, uint32_t start_addr, update_choices choices,
                       sector_plan *plan)
{
    *plan = sector_plan{};
    plan->payload = payload;
    plan->payload_bytes = payload_bytes;
    plan->start_addr = start_addr;
    plan->count =
        choices.changed_only ? (payload_bytes + sector_size_bytes - 1) / sector_size_bytes : (payload_bytes >> 12) + 1;
    for (uint32_t s = 0; s < plan->count; s++) {
        plan->write[s] = true;
        plan->blank_pages[s] = choices.skip_blank ? blank_pages_of(*plan, s) : 0;
    }
}

void keep_sectors_held(sector_plan *plan, const uint8_t *flash, uint32_t from)
{
    for (uint32_t s = from; s < plan->count; s++) {
        if (flash_holds(*plan, flash, s * sector_size_bytes, sector_payload_bytes(*plan, s))) {
            plan->write[s] = false;
            // pages_not_programmed counts these bits without looking at write, so a kept sector
            // must hold none.
            plan->blank_pages[s] = 0;
        }
    }
}

uint32_t sectors_left_unblank(const sector_plan &plan, const uint8_t *flash, sector_plan *redo)
{
    *redo = plan;
    uint32_t found = 0;
    for (uint32_t s = 0; s < plan.count; s++) {
        // The test reads plan, whose blank bits are intact; redo's are cleared next so that the
        // whole sector is programmed.
        redo->write[s] = plan.write[s] && left_page_unblank(plan, flash, s);
        redo->blank_pages[s] = 0;
        found += redo->write[s] ? 1 : 0;
    }
    return found;
}

uint32_t bytes_to_program(const sector_plan &plan)
{
    uint32_t bytes = 0;
    for (uint32_t s = 0; s < plan.count; s++) {
        // The write test ends the loop at once for a kept sector. The sum is 0 when each written
        // page is blank, and the caller then skips the write phase.
        for (uint32_t p = 0; p < pages_per_sector && plan.write[s]; p++)
            bytes += page_skipped(plan, s, p) ? 0 : page_bytes(plan, s, p);
    }
    return bytes;
}

uint32_t bytes_to_read_back(const sector_plan &plan)
{
    uint32_t bytes = 0;
    // A written sector counts in full, skipped pages included, since the erase has to be checked
    // there too.
    for (uint32_t s = 0; s < plan.count; s++)
        bytes += plan.write[s] ? sector_payload_bytes(plan, s) : 0;
    return bytes;
}

uint32_t sectors_kept(const sector_plan &plan)
{
    uint32_t kept = 0;
    for (uint32_t s = 0; s < plan.count; s++)
        kept += plan.write[s] ? 0 : 1;
    return kept;
}

uint32_t pages_not_programmed(const sector_plan &plan)
{
    uint32_t pages = 0;
    for (uint32_t s = 0; s < plan.count; s++)
        pages += static_cast<uint32_t>(std::popcount(plan.blank_pages[s]));
    return pages;
}
