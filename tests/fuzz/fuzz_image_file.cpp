// Fuzz target: the image path of the update (load, length, trailer and the
// choice of what to write) on image files of fuzzed contents and sizes.

// The simulated device is healthy but never finishes a program command, so
// every image the tool takes ends at its first chunk write: the erases before
// it show where the tool meant to write and how much, at a cost that does not
// grow with the image. Every outcome is checked on its exact output, and
// --inspect's report on the same file must give the update's verdict.
//
// Input: a 4-byte header, then a body.
//   [0]     flags: bits 0-1 flash sector 0 before (see Before), bit 2 raw,
//           bit 3 seal, bit 4 seal the prefix
//   [1]     the size's anchor, an index into size_anchors (ignored when raw)
//   [2..3]  a signed distance from it, most significant byte first
// The image is the body itself when raw, else that many bytes repeating the
// body. Seal replaces the image's last four bytes with a valid trailer; seal
// the prefix does so for as many first bytes as the tool can load, making a
// file too large to take whose loaded part would pass the checksum.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "device/usb_connection.h"
#include "firmware/image_report.h"
#include "firmware/update.h"
#include "fuzz_support.h"
#include "images.h"
#include "sim_harness.h"
#include "sim_device.h"
#include "tool_texts.h"

namespace {

constexpr uint32_t header_size_bytes = 4;
constexpr uint8_t flag_before_mask = 0x03;
constexpr uint8_t flag_raw = 0x04;
constexpr uint8_t flag_seal = 0x08;
constexpr uint8_t flag_seal_prefix = 0x10;

using wire::app_flash_addr;
using wire::app_offset;
using wire::chunk_bytes;
using wire::flash_part_offset;
using wire::image_max_bytes;
using wire::sector_bytes;
constexpr uint32_t bootloader_bytes = app_flash_addr;  // flash 0x0000 to 0x6FFF

// Where the tool's decisions change: no trailer, no flash part, the compared
// sector cut short, no payload past the bootloader, the largest image.
constexpr uint32_t size_anchors[] = {
    0, 4, flash_part_offset, flash_part_offset + sector_bytes, app_offset,
    app_offset + sector_bytes, image_max_bytes,
};
constexpr uint32_t size_anchor_count = sizeof size_anchors / sizeof size_anchors[0];

// Flash 0x0000 to 0x6FFF before the update.
enum Before : uint8_t {
    before_blank,      // all erased
    before_same,       // the image's bootloader, zeros where the image has none: it is in
    before_near_same,  // the same but for the last byte of sector 0
    before_other,      // every byte unlike the image's
};

// One buffer for every run's image: a fresh one of a few hundred KiB per run
// would cost more in page faults than the run itself.
const std::vector<uint8_t> &image_from(const uint8_t *h, const uint8_t *body, size_t body_size)
{
    static std::vector<uint8_t> img;
    bool raw = (h[0] & flag_raw) != 0;
    int64_t size = int64_t{size_anchors[h[1] % size_anchor_count]} + static_cast<int16_t>((h[2] << 8) | h[3]);
    fuzz::make_image(img, raw, static_cast<size_t>(std::max<int64_t>(size, 0)), body, body_size,
                     (h[0] & flag_seal) != 0);
    if ((h[0] & flag_seal_prefix) != 0)
        fuzz::seal(img.data(), std::min<size_t>(img.size(), image_max_bytes));
    return img;
}

// Flash 0x0000 to 0x6FFF before the update, from the image's bootloader.
void prepare_bootloader(std::vector<uint8_t> &flash, Before before, const std::vector<uint8_t> &img)
{
    std::vector<uint8_t> s = images::bootloader(img);
    switch (before) {
    case before_blank: return;
    case before_same: break;
    case before_near_same: s[sector_bytes - 1] ^= 0x01; break;
    case before_other:
        for (auto &b : s)
            b = static_cast<uint8_t>(~b);
        break;
    }
    std::copy(s.begin(), s.end(), flash.begin());
}

std::string erase_progress(uint32_t sectors)
{
    std::string out;
    for (uint32_t i = 0; i < sectors; i++)
        out += texts::erase_at(static_cast<int>((i + 1) * 100 / sectors));
    return out + "\n";
}

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

struct Expected {
    std::string out;
    std::vector<fuzz::SentCommand> commands;
};

void add_reads(std::vector<fuzz::SentCommand> &c, uint32_t from, uint32_t to)
{
    for (uint32_t addr = from; addr < to; addr += chunk_bytes)
        c.push_back({sim::Cmd::read, addr, true});
}

// The outcome, decided from the image and the flash alone.
Expected expected(const std::vector<uint8_t> &img, const std::vector<uint8_t> &bootloader_before, const std::string &path)
{
    if (img.size() > image_max_bytes)
        return {texts::image_read_err, {}};
    if (!fuzz::trailer_valid(img.data(), img.size()))
        return {texts::not_correct(path), {}};
    Expected e;
    e.out = texts::init;
    e.commands = {{sim::Cmd::init_qr, 0, true}, {sim::Cmd::init, 0, true}, {sim::Cmd::init, 0x1C, true}};
    // Sector 0 first; only when it is alike, the rest of the bootloader.
    std::vector<uint8_t> bootloader = images::bootloader(img);
    add_reads(e.commands, 0, sector_bytes);
    if (std::equal(bootloader.begin(), bootloader.begin() + sector_bytes, bootloader_before.begin()))
        add_reads(e.commands, sector_bytes, bootloader_bytes);
    bool in = bootloader == bootloader_before;
    uint32_t from = in ? app_offset : flash_part_offset;
    if (img.size() <= from) {
        e.out += texts::nothing_to_write(path, hex(from).c_str());
        return e;
    }
    uint32_t start = in ? app_flash_addr : 0;
    uint32_t sectors = ((static_cast<uint32_t>(img.size()) - from) >> 12) + 1;
    for (uint32_t i = 0; i < sectors; i++)
        e.commands.push_back({sim::Cmd::sector_erase, start + i * sector_bytes, true});
    // The whole image keeps its sector 0 for last.
    uint32_t payload = static_cast<uint32_t>(img.size()) - from;
    e.commands.push_back({sim::Cmd::program, start + (!in && payload > sector_bytes ? sector_bytes : 0), true});
    e.out += erase_progress(sectors) + texts::write_at(1) + texts::write_err;
    // A bootloader that was to be written, and was not, must not pass for one.
    if (!in) {
        e.commands.push_back({sim::Cmd::sector_erase, 0, true});
        e.out += erase_progress(1);
    }
    return e;
}

// --inspect's verdict on the same file, held against what the update did:
// refused by the same check, or taken where the update went on to erase. An
// update that found the image's bootloader in flash refuses an image that
// ends within it: the report takes one past the flash image's offset, and
// flags it as one such a device has nothing to take from.
void check_report(const std::string &path, const std::vector<uint8_t> &img, const std::string &out)
{
    image_report r;
    FUZZ_CHECK(report_image(path.c_str(), &r) == 0, "the report could not read the image");
    FUZZ_CHECK(r.file_bytes == img.size(), "the report's size is not the file's");
    bool bootloader_kept = out == std::string(texts::init) + texts::nothing_to_write(path, "0x39000");
    bool no_payload = out == std::string(texts::init) + texts::nothing_to_write(path) ||
                      (bootloader_kept && img.size() <= flash_part_offset);
    image_refusal want = out == texts::image_read_err      ? image_refusal::too_long
                         : out == texts::not_correct(path) ? image_refusal::trailer_wrong
                         : no_payload                      ? image_refusal::no_payload
                                                           : image_refusal::none;
    FUZZ_CHECK(r.refusal == want, "the report's verdict is not the update's");
    FUZZ_CHECK(!bootloader_kept || img.size() <= app_offset, "a taken image refused past the bootloader");
}

bool same_commands(const std::vector<fuzz::SentCommand> &a, const std::vector<fuzz::SentCommand> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.cmd == y.cmd && x.addr == y.addr && x.taken == y.taken;
    });
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::capture_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_size_bytes)
        return -1;
    const std::vector<uint8_t> &img = image_from(data, data + header_size_bytes, size - header_size_bytes);
    fuzz::image_file().write(img.data(), img.size());

    sim::Device &dev = fuzz::fresh_flash_device();
    prepare_bootloader(dev.flash, static_cast<Before>(data[0] & flag_before_mask), img);
    sim::inject({sim::FaultKind::busy, sim::Cmd::program, sim::forever, 1, sim::forever});
    const std::vector<uint8_t> bootloader_before(dev.flash.begin(), dev.flash.begin() + bootloader_bytes);
    Expected want = expected(img, bootloader_before, fuzz::image_file().path());
    FUZZ_CHECK(flash_open(sim::vendor_id, sim::flash_pid) == 0, "the simulated device did not open");
    fuzz::take_stdout();
    int ret = firm_write_file(fuzz::image_file().path());
    std::string out = fuzz::take_stdout();
    flash_close();

    if (fuzz::verbose())
        fprintf(stderr, "image of %zu bytes: update returned %d\n", img.size(), ret);
    FUZZ_CHECK(ret == -1, "the update succeeded on a device that programs nothing");
    FUZZ_CHECK(out == want.out, "the output is not the one the image calls for");
    FUZZ_CHECK(same_commands(fuzz::sent_commands(), want.commands), "the commands are not the ones the image calls for");
    FUZZ_CHECK(dev.protocol_errors.empty() && sim::model().misuse.empty(), "the device or libusb saw misuse");
    check_report(fuzz::image_file().path(), img, out);
    return 0;
}
