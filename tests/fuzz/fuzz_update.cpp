// Fuzz target: the whole update (firm_write_file) of a small image against the
// simulated device, with the flash before and one device fault from the input.

// The update runs on the virtual clock. It must never crash, must touch the
// flash only for a valid image, and must report success only when the flash
// holds the image's payload.
//
// Input: an 11-byte header, then a body.
//   [0]     flags: bits 0-1 the flash before (see Before), bit 2 raw, bit 3 seal
//   [1]     bit 0: the image's flash part is measured from 0x39000, not 0x32000
//   [2..3]  the flash part's size, most significant byte first (ignored when raw)
//   [4]     fault kind (0: none), [5] the command it applies to,
//   [6..7]  its value, [8..9] the first matching command it hits, [10] how many
// The image is the body itself when raw, else the boot area and a flash part
// of at most a few KiB past either payload offset (or a few bytes short of it),
// all repeating the body: a few bytes stand for a whole image, and each run
// stays cheap; images near the largest are fuzz_image_file's. Seal replaces
// the image's last four bytes with a valid trailer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "device/usb_connection.h"
#include "fake_libusb.h"
#include "firmware/update.h"
#include "fuzz_support.h"
#include "images.h"
#include "sim_harness.h"
#include "sim_device.h"

namespace {

constexpr uint32_t header_size_bytes = 11;
constexpr uint8_t flag_before_mask = 0x03;
constexpr uint8_t flag_raw = 0x04;
constexpr uint8_t flag_seal = 0x08;

constexpr uint32_t bootloader_bytes = wire::app_flash_addr;  // flash kept when the bootloader is in
constexpr uint8_t size_from_app_bit = 0x01;
constexpr uint32_t part_short_bytes = 32;        // images this much short of the offset, too
constexpr uint32_t part_max_bytes = 2 * wire::sector_bytes;  // payloads of up to two sectors and a bit

constexpr uint32_t fault_attempts_range = 32;        // both sides of the tool's budget of 21
constexpr uint32_t fault_length_range_bytes = 400;   // both sides of a 384-byte packet
constexpr uint32_t fault_addr_shift_bits = 4;        // 16 bits of value span the 1 MiB flash
constexpr uint32_t fault_nth_range_commands = 2048;  // past the longest update's command count
constexpr uint32_t fault_times_range_commands = 8;
// The most one exchange waits: its budget and the pause after a sector erase.
constexpr uint64_t exchange_wait_max_ms = wire::exchange_budget_ms + wire::erase_settle_ms;
constexpr uint16_t value_forever = 0xFFFF;
constexpr uint8_t times_forever = 0xFF;

// The flash before the update.
enum Before : uint8_t {
    before_blank,       // all erased
    before_bootloader,  // this image's bootloader, zeros past its end: the update keeps it
    before_same_image,  // this image's whole flash part, as after an earlier update
    before_other,       // something else, sector 0 unlike this image's
};

constexpr sim::FaultKind fault_kinds[] = {
    sim::FaultKind::send_fails,        sim::FaultKind::send_short,       sim::FaultKind::poll_fails,
    sim::FaultKind::garbage_status,    sim::FaultKind::zero_length_poll, sim::FaultKind::busy,
    sim::FaultKind::answer_length,     sim::FaultKind::reply_truncated,  sim::FaultKind::corrupt_read,
    sim::FaultKind::set_feature_fails,
};
constexpr uint32_t fault_kind_count = sizeof fault_kinds / sizeof fault_kinds[0];
constexpr uint8_t cmd_count = static_cast<uint8_t>(sim::Cmd::unknown) + 1;

uint32_t image_size(const uint8_t *h)
{
    uint32_t from = (h[1] & size_from_app_bit) != 0 ? wire::flash_part_offset + bootloader_bytes
                                                   : wire::flash_part_offset;
    return from - part_short_bytes + wire::load_be16(h + 2) % (part_short_bytes + part_max_bytes + 1);
}

bool fault_from(const uint8_t *h, sim::Fault *f)
{
    uint8_t pick = static_cast<uint8_t>(h[4] % (fault_kind_count + 1));
    if (pick == 0)
        return false;
    f->kind = fault_kinds[pick - 1];
    f->cmd = static_cast<sim::Cmd>(h[5] % cmd_count);
    uint32_t v = wire::load_be16(h + 6);
    switch (f->kind) {
    case sim::FaultKind::send_short:
    case sim::FaultKind::answer_length:
    case sim::FaultKind::reply_truncated: f->value = static_cast<int>(v % fault_length_range_bytes); break;
    case sim::FaultKind::corrupt_read:
        f->value = static_cast<int>((v << fault_addr_shift_bits) % sim::flash_bytes);
        break;
    default: f->value = v == value_forever ? sim::forever : static_cast<int>(v % fault_attempts_range); break;
    }
    f->nth = 1 + static_cast<int>(wire::load_be16(h + 8) % fault_nth_range_commands);
    f->times = h[10] == times_forever ? sim::forever : 1 + h[10] % static_cast<int>(fault_times_range_commands);
    return true;
}

// The image of a run and whether its trailer is valid. Inputs that differ only
// in the flash before or the fault, most of the fuzzer's mutations, share one
// image: it is built, checked and written to the file only when it changes.
struct Image {
    std::vector<uint8_t> recipe;  // what the image is made of: flags, size, body
    std::vector<uint8_t> bytes;
    bool valid = false;
    bool changed = false;
};

const Image &image_from(const uint8_t *h, const uint8_t *body, size_t body_size)
{
    static Image img;
    std::vector<uint8_t> recipe{static_cast<uint8_t>(h[0] & (flag_raw | flag_seal))};
    if ((h[0] & flag_raw) == 0)
        recipe.insert(recipe.end(), h + 1, h + 4);
    recipe.insert(recipe.end(), body, body + body_size);
    img.changed = recipe != img.recipe;
    if (!img.changed)
        return img;
    img.recipe = recipe;
    bool raw = (h[0] & flag_raw) != 0;
    fuzz::make_image(img.bytes, raw, raw ? 0 : image_size(h), body, body_size, (h[0] & flag_seal) != 0);
    img.valid = img.bytes.size() <= wire::image_max_bytes && fuzz::trailer_valid(img.bytes.data(), img.bytes.size());
    return img;
}

void prepare_flash(std::vector<uint8_t> &flash, Before before, const std::vector<uint8_t> &img)
{
    size_t part = img.size() > wire::flash_part_offset ? img.size() - wire::flash_part_offset : 0;
    switch (before) {
    case before_blank: break;
    case before_bootloader: {
        // The bootloader the tool compares, zeros where the image is too short to fill it.
        std::vector<uint8_t> b = images::bootloader(img);
        std::copy(b.begin(), b.end(), flash.begin());
        break;
    }
    case before_same_image:
        if (part > 0)
            std::copy_n(img.begin() + wire::flash_part_offset, part, flash.begin());
        break;
    case before_other: {
        std::vector<uint8_t> s = fuzz::first_flash_sector(img);
        for (uint32_t i = 0; i < wire::sector_bytes; i++)
            flash[i] = static_cast<uint8_t>(~s[i]);
        break;
    }
    }
}

bool holds(const std::vector<uint8_t> &flash, uint32_t from, const std::vector<uint8_t> &img, uint32_t img_from,
           size_t n)
{
    return std::equal(flash.begin() + from, flash.begin() + from + n, img.begin() + img_from);
}

// The flash address of the first erase the device took, or -1.
int64_t first_erase_addr()
{
    for (const auto &c : fuzz::sent_commands()) {
        if (c.taken && c.cmd == sim::Cmd::sector_erase)
            return c.addr;
    }
    return -1;
}

// Whether the tool, after its last program command, asked for sector 0 to be
// erased, whether or not the device took the request.
bool sector_0_erase_asked_last()
{
    bool asked = false;
    for (const auto &c : fuzz::sent_commands()) {
        if (c.cmd == sim::Cmd::program)
            asked = false;
        else if (c.cmd == sim::Cmd::sector_erase && c.addr < wire::sector_bytes)
            asked = true;
    }
    return asked;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_size_bytes)
        return -1;
    const uint8_t *h = data;
    const Image &image = image_from(h, data + header_size_bytes, size - header_size_bytes);
    const std::vector<uint8_t> &img = image.bytes;
    if (image.changed)
        fuzz::image_file().write(img.data(), img.size());
    Before before = static_cast<Before>(h[0] & flag_before_mask);
    sim::Fault fault;
    bool faulty = fault_from(h, &fault);

    sim::Device &dev = fuzz::fresh_flash_device();
    prepare_flash(dev.flash, before, img);
    if (faulty)
        sim::inject(fault);
    // Kept from run to run, like the image, to spare a megabyte's page faults.
    static std::vector<uint8_t> flash_before;
    flash_before = dev.flash;
    FUZZ_CHECK(flash_open(sim::vendor_id, sim::flash_pid) == 0, "the simulated device did not open");
    int ret = firm_write_file(fuzz::image_file().path());
    flash_close();
    const std::vector<uint8_t> &flash = dev.flash;

    // What the image is, decided here and not by the tool.
    bool valid = image.valid;
    std::vector<uint8_t> bootloader = images::bootloader(img);
    std::vector<uint8_t> sector = fuzz::first_flash_sector(img);
    bool keep = std::equal(bootloader.begin(), bootloader.end(), flash_before.begin());
    // Where the tool began to erase, if it did: a device fault on the reads of
    // sector 0 may lead it to rewrite a bootloader that was in, and rightly so.
    int64_t began = first_erase_addr();
    uint32_t start = keep ? bootloader_bytes : 0;
    if (began == 0 || began == bootloader_bytes)
        start = static_cast<uint32_t>(began);
    size_t part = img.size() > wire::flash_part_offset ? img.size() - wire::flash_part_offset : 0;
    bool touched = std::any_of(dev.commands.begin(), dev.commands.end(), [](sim::Cmd c) {
        return c == sim::Cmd::sector_erase || c == sim::Cmd::chip_erase || c == sim::Cmd::program;
    });

    if (fuzz::verbose())
        fprintf(stderr, "image of %zu bytes, %s trailer, flash before %d, %s, %s: update returned %d\n", img.size(),
                valid ? "valid" : "bad", before, faulty ? "one fault" : "no fault",
                keep ? "bootloader in" : "bootloader not in", ret);
    FUZZ_CHECK(ret == 0 || ret == -1, "firm_write_file returned neither 0 nor -1");
    FUZZ_CHECK(sim::model().misuse.empty(), "libusb misused");
    FUZZ_CHECK(sim::model().now_ms <= fuzz::exchanges_begun() * exchange_wait_max_ms,
               "the update waited longer than its exchanges' budgets allow");
    FUZZ_CHECK(fake_libusb::open_handles() == 0 && fake_libusb::live_contexts() == 0, "connection left open");
    FUZZ_CHECK(dev.protocol_errors.empty(), "the device saw a request outside its protocol");
    FUZZ_CHECK(dev.program_conflicts == 0, "programmed flash that was not erased");
    FUZZ_CHECK(began < 0 || began == 0 || began == bootloader_bytes, "the first erase at neither 0 nor 0x7000");
    if (!faulty && began >= 0)
        FUZZ_CHECK(start == (keep ? bootloader_bytes : 0), "the bootloader check decided wrongly on a healthy device");
    if (!valid || part <= (faulty ? 0 : start)) {
        FUZZ_CHECK(ret == -1, "an image with a bad trailer or no payload was taken");
        FUZZ_CHECK(!touched && flash == flash_before, "flash erased or programmed for an image not taken");
    }
    if (start == bootloader_bytes)
        FUZZ_CHECK(holds(flash, 0, flash_before, 0, bootloader_bytes), "the bootloader kept in flash was changed");
    if (ret == 0)
        FUZZ_CHECK(part > start && holds(flash, start, img, wire::flash_part_offset + start, part - start),
                   "success claimed but the flash does not hold the image's payload");
    if (!faulty && valid && part > start)
        FUZZ_CHECK(ret == 0, "a valid image failed on a healthy device");
    // After a failed update the next one keeps the bootloader if sector 0 is
    // this image's: it had better be whole then, or it stays broken for good.
    // The tool's remedy is to blank sector 0 again; a device that refuses that
    // too is beyond the tool's help.
    if (ret != 0 && start == 0 && touched &&
        std::equal(sector.begin(), sector.end(), flash.begin())) {
        size_t boot = std::min<size_t>(part, bootloader_bytes);
        FUZZ_CHECK(holds(flash, 0, img, wire::flash_part_offset, boot) || sector_0_erase_asked_last(),
                   "a failed update left sector 0 passing for a bootloader whose rest is not written");
    }
    return 0;
}
