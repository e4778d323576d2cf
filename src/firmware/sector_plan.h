// Which sectors and pages of the payload an update erases, programs and reads
// back: all of them as always, or, on request, only the sectors the flash does
// not hold already and not the pages a sector's erase leaves as the image has
// them.
#pragma once

#include <cstdint>

#include "device/flash_cmd.h"
#include "device/image_layout.h"
#include "firmware/image.h"
#include "firmware/update_choices.h"

constexpr uint32_t pages_per_sector = sector_size_bytes / chunk_size_bytes;
static_assert(pages_per_sector <= 16, "a sector's pages are bits of a uint16_t");
// The largest payload's sectors, and the one after it that a payload ending
// on a sector boundary also has erased.
constexpr uint32_t plan_sectors_max = (image_buf_bytes - flash_image_file_offset) / sector_size_bytes + 1;

struct sector_plan {
    const uint8_t *payload;  // the image's bytes for flash start_addr on
    uint32_t payload_bytes;
    uint32_t start_addr;
    uint32_t count;                          // sectors from start_addr the plan covers
    bool write[plan_sectors_max];            // erased, programmed and read back
    uint16_t blank_pages[plan_sectors_max];  // bit p: page p is all 0xFF and not programmed
};

// Every sector written as a full update writes it, (payload_bytes >> 12) + 1
// of them; with changed_only just the sectors that hold payload, since only
// they can be compared; with skip_blank the all-0xFF pages marked.
void plan_every_sector(const uint8_t *payload, uint32_t payload_bytes, uint32_t start_addr, update_choices choices,
                       sector_plan *plan);
// Unmarks for writing each sector from sector `from` on whose flash bytes, as
// read into flash (flash[0] is start_addr's), equal the payload's.
void keep_sectors_held(sector_plan *plan, const uint8_t *flash, uint32_t from);
// The sectors written in whose blank pages flash (as above) does not read
// 0xFF: marked in *redo, a plan with nothing else to write and no page
// skipped. The count of them.
uint32_t sectors_left_unblank(const sector_plan &plan, const uint8_t *flash, sector_plan *redo);

// Payload bytes of sector s, from its start: 0 for the sector past the payload.
uint32_t sector_payload_bytes(const sector_plan &plan, uint32_t s);
// Payload bytes of page p of sector s: 256, fewer for the payload's last, or 0.
uint32_t page_bytes(const sector_plan &plan, uint32_t s, uint32_t p);
bool page_skipped(const sector_plan &plan, uint32_t s, uint32_t p);
// The bytes the program step sends: what its progress line counts up to.
uint32_t bytes_to_program(const sector_plan &plan);
// The payload bytes of the sectors written: what the read-back reads.
uint32_t bytes_to_read_back(const sector_plan &plan);
uint32_t sectors_kept(const sector_plan &plan);
uint32_t pages_not_programmed(const sector_plan &plan);
