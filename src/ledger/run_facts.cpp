// The run's facts: plain notes, kept for the life of one run.
#include "ledger/run_facts.h"

#include <cstdio>

#include "ledger/pause.h"
#include "ledger/say.h"

namespace {

run_facts noted = {};

}  // namespace

void facts_reset(uint64_t now_ms)
{
    noted = run_facts{};
    noted.bootloader_kept = -1;
    noted.phase = run_phase::none;
    noted.phase_since_ms = now_ms;
    said_forget();
}

const run_facts &facts()
{
    return noted;
}

void facts_open_denied(const usb_port &at)
{
    noted.open_denied = true;
    noted.denied_at = at;
}

void facts_identity_shown(uint16_t product_id, const usb_port &at, const char *serial)
{
    noted.shown_at = at;
    noted.has_serial = serial != nullptr;
    snprintf(noted.serial, sizeof noted.serial, "%s", serial != nullptr ? serial : "");
    if (noted.shown_count < shown_identities_max)
        noted.shown[noted.shown_count++] = product_id;
}

void facts_command_sent()
{
    noted.commands_sent++;
}

void facts_flash_change_sent()
{
    noted.flash_changes_sent++;
}

void facts_read_back_matched()
{
    noted.read_back_matched = true;
}

void facts_sector_0_left()
{
    noted.sector_0_left = true;
}

void facts_bootloader(bool kept)
{
    noted.bootloader_kept = kept ? 1 : 0;
}

void facts_skipped(uint32_t sectors, uint32_t pages)
{
    noted.sectors_skipped = sectors;
    noted.pages_skipped = pages;
}

void facts_image_checked(uint32_t bytes, uint32_t trailer, const char *sha256)
{
    snprintf(noted.image_sha256, sizeof noted.image_sha256, "%s", sha256);
    noted.image_checked = true;
    noted.image_bytes = bytes;
    noted.image_trailer = trailer;
}

void facts_signature(const char *key_id, const char *trusted_comment)
{
    snprintf(noted.signature_key_id, sizeof noted.signature_key_id, "%s", key_id);
    snprintf(noted.trusted_comment, sizeof noted.trusted_comment, "%s", trusted_comment);
    noted.image_signed = true;
}

void facts_compared(uint32_t first_difference, uint32_t bytes_differ)
{
    noted.compared = true;
    noted.first_difference = first_difference;
    noted.bytes_differ = bytes_differ;
}

void facts_crc_differ(uint32_t expected, uint32_t read)
{
    noted.crc_differ = true;
    noted.crc_expected = expected;
    noted.crc_read = read;
}

void facts_failed(run_failure why)
{
    if (noted.failure == run_failure::none)
        noted.failure = why;
}

void facts_enter_phase(run_phase p)
{
    uint64_t now = now_ms();
    noted.phase_ms[static_cast<size_t>(noted.phase)] += now - noted.phase_since_ms;
    noted.phase = p;
    noted.phase_since_ms = now;
}
