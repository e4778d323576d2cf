// What a run saw of the device and did to it, noted at the point where it
// happens, at every layer from the device link up, so that the result record
// at the end reports it from facts and never from guesses. It sits below the
// device link and depends on nothing but the port's record in common/, so
// that every layer may note into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/usb_port.h"

// The parts of a run whose time the record gives. A phase runs from the
// point that enters it to the point that enters the next one (none: between
// phases) or to the end of the run.
enum class run_phase : uint8_t { none, wait, boot, check, erase, write, read_back };
constexpr size_t run_phase_count = 7;

// Why a run failed, one class for each way: noted where the failure is
// noticed, the first one of a run kept, so that a cleanup that fails after
// it does not hide the cause. A collector reads it instead of the verdict.
enum class run_failure : uint8_t {
    none,
    image_refused,  // the image, or its SHA-256, was refused before it reached a device
    file_refused,   // --read's FILE exists or cannot be made, before any USB
    port_busy,      // another zimflash holds the port
    lock_failed,    // the port's lock could not be taken
    no_device,      // no device in a flash identity, also after a boot download
    boot_identity,  // --read found the device in boot identity alone
    erase_failed,
    write_failed,
    read_failed,      // a read of the flash: the bootloader check, the read-back, --verify, --read
    verify_mismatch,  // the flash read back differs from the image
    file_failed,      // --read read the flash, and FILE did not take it
};
constexpr size_t run_failure_count = 12;

// A device's serial number as sysfs gives it: a string descriptor holds at
// most 126 UTF-16 units, which the kernel writes as at most 378 bytes of
// UTF-8; its newline and a terminator.
constexpr size_t usb_serial_bytes = 384;

// An image's SHA-256 as lower-case hex, and its terminator.
constexpr size_t sha256_text_bytes = 65;
// A minisign key id as 16 hex digits, and its terminator.
constexpr size_t key_id_text_bytes = 17;
// The longest trusted comment minisign itself reads: its 8192-byte line less
// the "trusted comment: " prefix, CR, LF and the terminator.
constexpr size_t trusted_comment_bytes_max = 8192 - 17 - 3;

// A run opens the device at most four times (boot, flash, fallback, and the
// look at the boot identity of a read-out); room for more costs nothing.
constexpr size_t shown_identities_max = 8;

struct run_facts {
    uint16_t shown[shown_identities_max];  // product ids the device was opened in, in order
    size_t shown_count;
    usb_port shown_at;  // where the device was attached when last opened
    bool open_denied;   // a device was found and not let open: no write permission on its node
    usb_port denied_at;
    bool has_serial;  // sysfs gave that device a serial number
    char serial[usb_serial_bytes];
    uint32_t commands_sent;       // flash commands handed to the exchange and not held back
    uint32_t flash_changes_sent;  // of them, erases and programs
    bool read_back_matched;       // an update's read-back equalled the image
    bool sector_0_left;           // the erase of sector 0 after a failed write failed too
    int8_t bootloader_kept;       // -1: not decided; 0: written; 1: kept
    uint32_t sectors_skipped;     // sectors the flash held already: neither erased nor programmed
    uint32_t pages_skipped;       // all-0xFF pages of the image left as their sector's erase left them
    bool image_checked;           // the image was loaded and passed its checks
    uint32_t image_bytes;
    uint32_t image_trailer;
    char image_sha256[sha256_text_bytes];
    bool image_signed;  // the image's signature was checked against --pubkey and held
    char signature_key_id[key_id_text_bytes];
    char trusted_comment[trusted_comment_bytes_max + 1];
    bool compared;  // --verify compared the flash with the image
    uint32_t first_difference;
    uint32_t bytes_differ;
    bool crc_differ;  // a read-back or --verify found the flash's CRC-32 not the image's
    uint32_t crc_expected, crc_read;
    run_failure failure;
    run_phase phase;
    uint64_t phase_since_ms;
    uint64_t phase_ms[run_phase_count];
};

// Forgets the last run, the lines it said included: a new one starts at now_ms.
void facts_reset(uint64_t now_ms);
const run_facts &facts();

// serial: the device's serial number as sysfs gives it, or null.
void facts_identity_shown(uint16_t product_id, const usb_port &at, const char *serial);
void facts_open_denied(const usb_port &at);
void facts_command_sent();
void facts_flash_change_sent();
void facts_read_back_matched();
void facts_sector_0_left();
void facts_bootloader(bool kept);
void facts_skipped(uint32_t sectors, uint32_t pages);
void facts_image_checked(uint32_t bytes, uint32_t trailer, const char *sha256);
void facts_signature(const char *key_id, const char *trusted_comment);
void facts_compared(uint32_t first_difference, uint32_t bytes_differ);
void facts_crc_differ(uint32_t expected, uint32_t read);
// Notes why the run failed, unless an earlier failure of the run is noted.
void facts_failed(run_failure why);
// Ends the phase under way at now_ms, adding its time, and starts p.
void facts_enter_phase(run_phase p);
