// Fuzz target: the whole update (firm_write_file) of a small image against the
// simulated device, with the flash before, one device fault, and a power cut
// or a stop by signal, all from the input.

// The update runs on the virtual clock. It must never crash, must touch the
// flash only for a valid image, and must report success only when the flash
// holds every byte of the image's flash part, bootloader included, on both
// paths. However the run ends, a flash sector 0 that equals the image's must
// sit over the image's whole bootloader, and a stopped run must fail unless
// the stop came during its last read-back exchange.
//
// Input: a 17-byte header, then a body.
//   [0]      flags: bits 0-1 the flash before (see Before), bit 2 raw, bit 3 seal
//   [1]      bit 0: the image's flash part is measured from 0x39000, not 0x32000
//   [2..3]   the flash part's size, most significant byte first (ignored when raw)
//   [4]      fault kind (0: none), [5] the command it applies to,
//   [6..7]   its value, [8..9] the first matching command it hits, [10] how many
//   [11]     flash 0x1000-0x6FFF when the flash before has the image's sector 0
//            (see Rest), [12..13] the address of Rest's one unlike byte
//   [14]     a power cut (1), a stop by SIGINT, SIGTERM or SIGHUP (2-4), or
//            nothing; [15..16] the device's transfer it comes at
// The image is the body itself when raw, else the boot area and a flash part
// of at most a few KiB past either payload offset (or a few bytes short of it),
// all repeating the body: a few bytes stand for a whole image, and each run
// stays cheap; images near the largest are fuzz_image_file's. Seal replaces
// the image's last four bytes with a valid trailer.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <libusb.h>
#include <vector>

#include "check.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "fake_libusb.h"
#include "firmware/update.h"
#include "fuzz_support.h"
#include "images.h"
#include "sim_harness.h"
#include "sim_device.h"

namespace {

constexpr uint32_t header_size_bytes = 17;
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
constexpr uint32_t fault_status_range = 256;        // any status byte
// Past the last transfer of the longest update drawn here, the bootloader
// check's 112 reads included: some draws never come.
constexpr uint32_t interrupt_range_transfers = 640;
constexpr uint16_t value_forever = 0xFFFF;
constexpr uint8_t times_forever = 0xFF;

// The flash before the update.
enum Before : uint8_t {
    before_blank,       // all erased
    before_bootloader,  // this image's bootloader, zeros past its end: the update keeps it
    before_same_image,  // this image's whole flash part, as after an earlier update
    before_other,       // something else, sector 0 unlike this image's
};

// Flash 0x1000 to 0x6FFF under a sector 0 that is the image's (before_bootloader,
// before_same_image): alike, as the before says, or unlike in one of these ways.
enum Rest : uint8_t {
    rest_alike,
    rest_sector_1_first_byte,
    rest_sector_1_last_byte,
    rest_sector_6_first_byte,
    rest_sector_6_last_byte,
    rest_blank,              // erased, as an update cut off before sector 0 left it
    rest_older_bootloader,   // another release that differs past its first 4 KiB
    rest_drawn_byte,         // the byte at the header's address
};
constexpr uint32_t rest_count = rest_drawn_byte + 1;

// What ends the run besides a device fault.
enum Interrupt : uint8_t { interrupt_none, interrupt_power_cut, interrupt_sigint, interrupt_sigterm, interrupt_sighup };
constexpr uint32_t interrupt_count = interrupt_sighup + 1;

constexpr sim::FaultKind fault_kinds[] = {
    sim::FaultKind::send_fails,        sim::FaultKind::send_short,       sim::FaultKind::poll_fails,
    sim::FaultKind::garbage_status,    sim::FaultKind::zero_length_poll, sim::FaultKind::busy,
    sim::FaultKind::answer_length,     sim::FaultKind::reply_truncated,  sim::FaultKind::corrupt_read,
    sim::FaultKind::set_feature_fails, sim::FaultKind::odd_status,      sim::FaultKind::short_reply,
    sim::FaultKind::short_answer,      sim::FaultKind::programs_nothing, sim::FaultKind::device_gone,
};
// What a device gone from the bus answers: unplugged, broken, silent, stalled.
constexpr int gone_errors[] = {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE};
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
    case sim::FaultKind::reply_truncated:
    case sim::FaultKind::short_reply:
    case sim::FaultKind::short_answer: f->value = static_cast<int>(v % fault_length_range_bytes); break;
    case sim::FaultKind::odd_status: f->value = static_cast<int>(v % fault_status_range); break;
    case sim::FaultKind::programs_nothing: f->value = 1; break;
    case sim::FaultKind::device_gone: f->error = gone_errors[v % std::size(gone_errors)]; break;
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

// Makes flash 0x1000 to 0x6FFF unlike the image's bootloader as rest says.
void unlike_rest(std::vector<uint8_t> &flash, Rest rest, uint32_t drawn, const std::vector<uint8_t> &img)
{
    constexpr uint32_t sector_6 = 6 * wire::sector_bytes;
    std::vector<uint8_t> b = images::bootloader(img);
    auto flip = [&](uint32_t a) { flash[a] = static_cast<uint8_t>(b[a] ^ 0xA5); };
    switch (rest) {
    case rest_alike: break;
    case rest_sector_1_first_byte: flip(wire::sector_bytes); break;
    case rest_sector_1_last_byte: flip(2 * wire::sector_bytes - 1); break;
    case rest_sector_6_first_byte: flip(sector_6); break;
    case rest_sector_6_last_byte: flip(bootloader_bytes - 1); break;
    case rest_blank: std::fill(flash.begin() + wire::sector_bytes, flash.begin() + bootloader_bytes, 0xFF); break;
    case rest_older_bootloader: {
        std::vector<uint8_t> old = images::pattern(bootloader_bytes, 0x01D);
        std::copy(old.begin() + wire::sector_bytes, old.end(), flash.begin() + wire::sector_bytes);
        break;
    }
    case rest_drawn_byte: flip(wire::sector_bytes + drawn % (bootloader_bytes - wire::sector_bytes)); break;
    }
}

// The power cut or the stop the input draws, as a fault of the model.
bool interrupt_from(const uint8_t *h, sim::Fault *f)
{
    constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    auto pick = static_cast<Interrupt>(h[14] % interrupt_count);
    if (pick == interrupt_none)
        return false;
    f->value = 1 + static_cast<int>(wire::load_be16(h + 15) % interrupt_range_transfers);
    f->kind = pick == interrupt_power_cut ? sim::FaultKind::power_cut : sim::FaultKind::signal_at;
    if (pick != interrupt_power_cut)
        f->signo = signals[pick - interrupt_sigint];
    return true;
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

// Whether the device took an erase or a program command for flash sector 0.
bool sector_0_touched()
{
    for (const auto &c : fuzz::sent_commands()) {
        if (c.taken && c.addr < wire::sector_bytes && (c.cmd == sim::Cmd::sector_erase || c.cmd == sim::Cmd::program ||
                                                 c.cmd == sim::Cmd::chip_erase))
            return true;
    }
    return false;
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
    fuzz::stop_on_drawn_signals();
    const uint8_t *h = data;
    const Image &image = image_from(h, data + header_size_bytes, size - header_size_bytes);
    const std::vector<uint8_t> &img = image.bytes;
    if (image.changed)
        fuzz::image_file().write(img.data(), img.size());
    Before before = static_cast<Before>(h[0] & flag_before_mask);
    sim::Fault fault, interrupt;
    bool faulty = fault_from(h, &fault);
    bool interrupted = interrupt_from(h, &interrupt);

    sim::Device &dev = fuzz::fresh_flash_device();
    prepare_flash(dev.flash, before, img);
    if (before == before_bootloader || before == before_same_image)
        unlike_rest(dev.flash, static_cast<Rest>(h[11] % rest_count), wire::load_be16(h + 12), img);
    if (faulty)
        sim::inject(fault);
    if (interrupted)
        sim::inject(interrupt);
    // Kept from run to run, like the image, to spare a megabyte's page faults.
    static std::vector<uint8_t> flash_before;
    flash_before = dev.flash;
    FUZZ_CHECK(flash_open(sim::vendor_id, sim::flash_pid) == 0, "the simulated device did not open");
    int ret = firm_write_file(fuzz::image_file().path());
    flash_close();
    fuzz::pass_on_undrawn_stop(interrupt.signo);
    const std::vector<uint8_t> &flash = dev.flash;
    // Injected last, so the last fault of the model.
    bool came = interrupted && sim::model().faults.back().fired > 0;
    bool cut = came && interrupt.kind == sim::FaultKind::power_cut;
    bool stopped = came && interrupt.kind == sim::FaultKind::signal_at;

    // What the image is, decided here and not by the tool.
    bool valid = image.valid;
    std::vector<uint8_t> bootloader = images::bootloader(img);
    bool keep = std::equal(bootloader.begin(), bootloader.end(), flash_before.begin());
    // Where the tool began to erase, if it did: a device fault on the reads of
    // the bootloader may lead it to rewrite a bootloader that was in, and rightly so.
    int64_t began = first_erase_addr();
    uint32_t start = keep ? bootloader_bytes : 0;
    if (began == 0 || began == bootloader_bytes)
        start = static_cast<uint32_t>(began);
    size_t part = img.size() > wire::flash_part_offset ? img.size() - wire::flash_part_offset : 0;
    bool touched = std::any_of(dev.commands.begin(), dev.commands.end(), [](sim::Cmd c) {
        return c == sim::Cmd::sector_erase || c == sim::Cmd::chip_erase || c == sim::Cmd::program;
    });

    if (fuzz::verbose())
        fprintf(stderr, "image of %zu bytes, %s trailer, flash before %d, %s, %s%s: update returned %d\n",
                img.size(), valid ? "valid" : "bad", before, faulty ? "one fault" : "no fault",
                keep ? "bootloader in" : "bootloader not in",
                cut ? ", power cut" : stopped ? ", stopped by a signal" : "", ret);
    FUZZ_CHECK(ret == 0 || ret == -1, "firm_write_file returned neither 0 nor -1");
    FUZZ_CHECK(sim::model().misuse.empty(), "libusb misused");
    FUZZ_CHECK(sim::model().now_ms <= fuzz::exchanges_begun() * exchange_wait_max_ms,
               "the update waited longer than its exchanges' budgets allow");
    FUZZ_CHECK(fake_libusb::open_handles() == 0 && fake_libusb::live_contexts() == 0, "connection left open");
    FUZZ_CHECK(dev.protocol_errors.empty(), "the device saw a request outside its protocol");
    FUZZ_CHECK(dev.program_conflicts == 0, "programmed flash that was not erased");
    FUZZ_CHECK(began < 0 || began == 0 || began == bootloader_bytes, "the first erase at neither 0 nor 0x7000");
    // A cut or a stop ends the run, but nothing before it was decided on
    // false data: an erase begun is where it belongs.
    if (!faulty && began >= 0)
        FUZZ_CHECK(start == (keep ? bootloader_bytes : 0), "the bootloader check decided wrongly on a healthy device");
    if (!valid || part <= (faulty ? 0 : start)) {
        FUZZ_CHECK(ret == -1, "an image with a bad trailer or no payload was taken");
        FUZZ_CHECK(!touched && flash == flash_before, "flash erased or programmed for an image not taken");
    }
    if (start == bootloader_bytes)
        FUZZ_CHECK(holds(flash, 0, flash_before, 0, bootloader_bytes), "the bootloader kept in flash was changed");
    if (ret == 0)
        FUZZ_CHECK(part > start && images::image_differs_at(flash, img) < 0,
                   "success claimed but the flash does not hold every byte of the image's flash part");
    if (!faulty && !cut && !stopped && valid && part > start)
        FUZZ_CHECK(ret == 0, "a valid image failed on a healthy device");
    // However the run ended, a sector 0 that is the image's vouches for the
    // whole bootloader. A flash that came so may stay so if the tool never got
    // to erase or program its sector 0. A device that acknowledged a program
    // it did not do, and lost power before the read-back could tell, leaves a
    // hole under sector 0 that no order of writes prevents; the next run's
    // check of all 28 KiB finds it. So does it for an image whose first
    // sector is all ones: every erased sector 0 is that image's.
    bool lost_program = faulty && fault.kind == sim::FaultKind::programs_nothing && sim::model().faults[0].fired > 0;
    std::vector<uint8_t> sector = fuzz::first_flash_sector(img);
    bool erased_looking = std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0xFF; });
    if (images::bootloader_broken_at(flash, img) >= 0)
        FUZZ_CHECK((images::bootloader_broken_at(flash_before, img) >= 0 && !sector_0_touched()) ||
                       (lost_program && cut) || erased_looking,
                   "the update left sector 0 passing for a bootloader that is not whole");
    if (stopped) {
        FUZZ_CHECK(stop_signal() == interrupt.signo, "the signal raised did not stop the tool");
        // After the stop only the exchange under way ends, and the erase of
        // sector 0 after a failed whole-image write goes out; an update
        // stopped during its last read-back exchange has nothing left to stop.
        std::vector<fuzz::SentCommand> later = fuzz::commands_begun_after(static_cast<uint32_t>(interrupt.value));
        FUZZ_CHECK(later.empty() || (later.size() == 1 && later[0].cmd == sim::Cmd::sector_erase &&
                                     later[0].addr == 0 && start == 0),
                   "a command other than the erase of sector 0 began after the stop");
        if (ret == 0)
            FUZZ_CHECK(later.empty() && fuzz::last_command_begun() == sim::Cmd::read,
                       "a stopped update succeeded though the stop came before its last read-back");
    }
    return 0;
}
