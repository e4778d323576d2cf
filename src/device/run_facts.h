// What a run saw of the device and did to it, noted at the point where it
// happens, at every layer from the device link up, so that the result record
// at the end tells it from facts and never from guesses. It sits at the
// bottom and depends on nothing but the port's record, so that every layer
// may note into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_port.h"

// The parts of a run whose time the record gives. A phase runs from the
// point that enters it to the point that enters the next one (none: between
// phases) or to the end of the run.
enum class run_phase : uint8_t { none, wait, boot, check, erase, write, read_back };
constexpr size_t run_phase_count = 7;

// A run opens the device at most four times (boot, flash, fallback, and the
// look at the boot identity of a read-out); room for more costs nothing.
constexpr size_t shown_identities_max = 8;

struct run_facts {
    uint16_t shown[shown_identities_max];  // product ids the device was opened in, in order
    size_t shown_count;
    usb_port shown_at;  // where the device was attached when last opened
    uint32_t commands_sent;       // flash commands handed to the exchange and not held back
    uint32_t flash_changes_sent;  // of them, erases and programs
    bool read_back_matched;       // an update's read-back equalled the image
    bool sector_0_left;           // the erase of sector 0 after a failed write failed too
    int8_t bootloader_kept;       // -1: not decided; 0: written; 1: kept
    bool image_checked;           // the image was loaded and passed its checks
    uint32_t image_bytes;
    uint32_t image_trailer;
    bool compared;  // --verify compared the flash with the image
    uint32_t first_difference;
    uint32_t bytes_differ;
    run_phase phase;
    uint64_t phase_since_ms;
    uint64_t phase_ms[run_phase_count];
};

// Forgets the last run: a new one starts at now_ms.
void facts_reset(uint64_t now_ms);
const run_facts &facts();

void facts_identity_shown(uint16_t product_id, const usb_port &at);
void facts_command_sent();
void facts_flash_change_sent();
void facts_read_back_matched();
void facts_sector_0_left();
void facts_bootloader(bool kept);
void facts_image_checked(uint32_t bytes, uint32_t trailer);
void facts_compared(uint32_t first_difference, uint32_t bytes_differ);
// Ends the phase under way at now_ms, adding its time, and starts p.
void facts_enter_phase(run_phase p);
