// An update cut off anywhere, by power or by a signal, and the bootloader
// check that must see through what it left: success is claimed only for a
// flash that holds the image, a sector 0 that matches the image always sits
// over the image's whole bootloader, and the next run repairs the device.
#include <csignal>
#include <unistd.h>

#include "device/stop.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using namespace harness::table_words;

constexpr uint32_t image_bytes = harness::usual_image_bytes;
constexpr uint32_t old_firmware_bytes = 0x10000;
using wire::flash_part_offset;
// 154 vendor writes of the boot program, then the start request.
constexpr uint32_t boot_transfers = (wire::boot_program_bytes + wire::boot_chunk_bytes - 1) / wire::boot_chunk_bytes + 1;
static_assert(boot_transfers == 155);
// A run's last four transfers are the read-back's last exchange, then the
// status signal that tells the device the update is done.
constexpr uint32_t last_exchange_and_status = 4;

// The flash an earlier firmware left, over which the image goes.
std::vector<uint8_t> older_firmware()
{
    auto old = images::flash_part(images::merged(flash_part_offset + old_firmware_bytes, 7));
    old.resize(sim::flash_bytes, 0xFF);
    return old;
}

std::vector<uint8_t> with_bootloader_of(std::vector<uint8_t> flash, const std::vector<uint8_t> &img)
{
    auto boot = images::bootloader(img);
    std::copy(boot.begin(), boot.end(), flash.begin());
    return flash;
}

// A flash sector 0 that equals the image's vouches for all of the bootloader.
testing::AssertionResult sector_0_vouches_for_the_bootloader(const std::vector<uint8_t> &flash,
                                                              const std::vector<uint8_t> &img)
{
    int64_t at = images::bootloader_broken_at(flash, img);
    if (at < 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "sector 0 matches the image, flash " << harness::hex8(uint32_t(at))
                                       << " does not";
}

testing::AssertionResult holds_the_image(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &img)
{
    int64_t at = images::image_differs_at(flash, img);
    if (at < 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "flash differs from the image at " << harness::hex8(uint32_t(at));
}

class CutOff : public ToolTest {
protected:
    // By value: the flash may be the old world's, which the reset ends.
    void fresh_device(uint16_t pid, std::vector<uint8_t> flash) { next_world(pid, std::move(flash)); }
    // The transfers of a whole run that nothing interrupts.
    uint32_t transfers_of_a_clean_run(uint16_t pid, const std::vector<uint8_t> &flash, const std::string &path,
                                      std::vector<std::string> options = {})
    {
        fresh_device(pid, flash);
        options.push_back(path);
        EXPECT_EQ(run(options).status, 0);
        return dev().transfers;
    }

    // The run after a cut, on the flash it left, must repair it.
    void expect_next_run_repairs(uint16_t pid, const std::string &path, const std::vector<uint8_t> &img,
                                 std::vector<std::string> options = {})
    {
        fresh_device(pid, dev().flash);
        options.push_back(path);
        Run again = run(options);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(again.out.ends_with(texts::success)) << again.out;
        EXPECT_TRUE(holds_the_image(dev().flash, img));
        EXPECT_TRUE(sector_0_vouches_for_the_bootloader(dev().flash, img));
    }

    // A run cut off or stopped, with its record.
    Run run_recorded(const std::string &path, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = {"--result", record_path()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path);
        return run(args);
    }
    // The record says holds_image only over a flash that holds the image,
    // and always after a success; its exit is the run's.
    void expect_record_true_to_the_flash(const Run &r, const std::vector<uint8_t> &img)
    {
        auto rec = harness::take_record(record_path());
        EXPECT_EQ(rec["exit"], r.status);
        if (rec["device_state"] == "holds_image") {
            EXPECT_TRUE(holds_the_image(dev().flash, img)) << "the record says holds_image";
        }
        EXPECT_EQ(rec["device_state"] == "holds_image", r.status == 0);
    }
};

struct CutPath {
    const char *name;
    bool bootloader_in_flash;  // else an older firmware's
    uint32_t quarter;          // of the run's transfers, 0 to 3: four tests share the cuts
    bool write_less = false;   // --changed-only --skip-blank, over a flash that holds some of a padded image
};

const std::vector<std::string> write_less_options = {"--changed-only", "--skip-blank"};
// Two sectors more than the usual image, so that the kept path has three:
// one the flash holds, one all padding, one with a padded page.
constexpr uint32_t padded_image_bytes = harness::usual_image_bytes + 2 * wire::sector_bytes;
constexpr uint32_t padding_from = 0x8000, padding_to = 0x9100;
constexpr uint32_t held_sectors[] = {0x3000, 0x7000};

std::vector<uint8_t> padded_image()
{
    return images::padded(images::merged(padded_image_bytes), padding_from, padding_to);
}

// Over the older firmware, the sectors of the image the flash already holds.
std::vector<uint8_t> with_sectors_of(std::vector<uint8_t> flash, const std::vector<uint8_t> &img)
{
    auto part = images::flash_part(img);
    for (uint32_t at : held_sectors)
        std::copy_n(part.begin() + at, wire::sector_bytes, flash.begin() + at);
    return flash;
}

class CutAnywhere : public CutOff, public testing::WithParamInterface<CutPath> {};

// The device loses power at its k-th transfer, for every k of the run: it is
// gone from then on, and a program or erase under way is done in part.
// With --changed-only and --skip-blank the next run repairs it with them or
// without them.
TEST_P(CutAnywhere, LeavesAFlashTheNextRunRepairs)
{
    const bool less = GetParam().write_less;
    const std::vector<std::string> options = less ? write_less_options : std::vector<std::string>{};
    auto img = less ? padded_image() : images::merged(image_bytes);
    std::string path = write_file("fw.bin", img);
    auto start = less ? with_sectors_of(older_firmware(), img) : older_firmware();
    if (GetParam().bootloader_in_flash)
        start = with_bootloader_of(start, img);
    uint32_t n = transfers_of_a_clean_run(sim::flash_pid, start, path, options);
    ASSERT_GT(n, 400u);
    const uint32_t quarter = (n + 3) / 4;
    for (uint32_t k = 1 + GetParam().quarter * quarter; k <= std::min(n, (GetParam().quarter + 1) * quarter); k++) {
        SCOPED_TRACE("power cut at transfer " + std::to_string(k) + " of " + std::to_string(n));
        fresh_device(sim::flash_pid, start);
        sim::inject({.kind = FaultKind::power_cut, .value = static_cast<int>(k)});
        Run r = run_recorded(path, options);
        expect_record_true_to_the_flash(r, img);
        EXPECT_TRUE(sector_0_vouches_for_the_bootloader(dev().flash, img));
        if (r.status == 0)
            EXPECT_TRUE(holds_the_image(dev().flash, img));
        else
            EXPECT_EQ(r.status, 255);
        auto left = dev().flash;
        // Back in flash identity, and for a sample in boot identity.
        expect_next_run_repairs(k % 64 == 0 ? sim::boot_pid : sim::flash_pid, path, img, options);
        if (less) {
            fresh_device(sim::flash_pid, left);
            expect_next_run_repairs(sim::flash_pid, path, img);
        }
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CutAnywhere,
                         testing::Values(CutPath{"whole_image_over_older_firmware_1", false, 0},
                                         CutPath{"whole_image_over_older_firmware_2", false, 1},
                                         CutPath{"whole_image_over_older_firmware_3", false, 2},
                                         CutPath{"whole_image_over_older_firmware_4", false, 3},
                                         CutPath{"bootloader_kept_1", true, 0}, CutPath{"bootloader_kept_2", true, 1},
                                         CutPath{"bootloader_kept_3", true, 2}, CutPath{"bootloader_kept_4", true, 3},
                                         CutPath{"write_less_whole_image_1", false, 0, true},
                                         CutPath{"write_less_whole_image_2", false, 1, true},
                                         CutPath{"write_less_whole_image_3", false, 2, true},
                                         CutPath{"write_less_whole_image_4", false, 3, true},
                                         CutPath{"write_less_bootloader_kept_1", true, 0, true},
                                         CutPath{"write_less_bootloader_kept_2", true, 1, true},
                                         CutPath{"write_less_bootloader_kept_3", true, 2, true},
                                         CutPath{"write_less_bootloader_kept_4", true, 3, true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct StopCase {
    const char *name;
    int sig;
    uint32_t stride;  // every stride-th transfer of a run from boot identity
};

class StopBySignal : public CutOff, public testing::WithParamInterface<StopCase> {
protected:
    // Every exchange begun was completed: two length queries and a done poll.
    static void expect_whole_exchanges()
    {
        bool in_send = false, done = true;
        for (const auto &e : harness::transfers()) {
            if (sim::is_length_query(e)) {
                in_send = !in_send;
                if (in_send) {
                    EXPECT_TRUE(done) << "an exchange was cut in half";
                    done = false;
                }
            } else if (sim::is_poll(e) && e.result >= 1 && e.data[0] == wire::status_done) {
                done = true;
            }
        }
        EXPECT_FALSE(in_send);
        EXPECT_TRUE(done) << "the last exchange was cut in half";
    }

    // After transfer k nothing new goes out but the erase of sector 0 that
    // follows a failed whole-image write: no boot write, no status signal,
    // no other command.
    static void expect_only_cleanup_after(uint32_t k)
    {
        auto t = harness::transfers();
        bool in_send = false, begun_after = false;
        for (size_t i = 0; i < t.size(); i++) {
            const sim::Event &e = t[i];
            bool after = i >= k;
            if (sim::is_length_query(e)) {
                in_send = !in_send;
                begun_after = in_send ? after : begun_after;
            } else if (after && !sim::is_poll(e)) {
                EXPECT_TRUE(sim::is_command_send(e)) << "transfer " << i + 1 << " after the stop";
                bool sector_0_erase = e.data.size() >= 9 && sim::decode(e.data.data()) == sim::Cmd::sector_erase &&
                                      e.data[5] == 0 && e.data[6] == 0 && e.data[7] == 0 && e.data[8] == 0;
                EXPECT_TRUE(!begun_after || sector_0_erase) << "command " << harness::hex(e.data.data(), 16);
            }
        }
    }
};

// A signal at transfer k, for a sample of k in every stage: boot download,
// init, bootloader check, erase, programming before and during sector 0, and
// the read-back. The exchange under way ends, nothing but the cleanup of
// sector 0 follows, the tool says so in its one line, with no failure of a
// command the stop kept back reported before it, and dies of the signal; the
// next run repairs the device.
TEST_P(StopBySignal, EndsAtACommandBoundaryAndTheNextRunRepairs)
{
    const StopCase &c = GetParam();
    auto img = images::merged(image_bytes);
    std::string path = write_file("fw.bin", img);
    auto start = older_firmware();
    uint32_t n = transfers_of_a_clean_run(sim::boot_pid, start, path);
    std::vector<uint32_t> ks;
    for (uint32_t k = 1; k <= n; k += c.stride)
        ks.push_back(k);
    // The edges: the last boot chunk and the start request, the last read-back.
    for (uint32_t k : {boot_transfers - 1, boot_transfers, n - last_exchange_and_status - 1, n - 1, n})
        ks.push_back(k);
    for (uint32_t k : ks) {
        SCOPED_TRACE("signal at transfer " + std::to_string(k) + " of " + std::to_string(n));
        fresh_device(sim::boot_pid, start);
        sim::inject({.kind = FaultKind::signal_at, .value = static_cast<int>(k), .signo = c.sig});
        Run r = run_recorded(path);
        expect_record_true_to_the_flash(r, img);
        expect_whole_exchanges();
        EXPECT_TRUE(sector_0_vouches_for_the_bootloader(dev().flash, img));
        // During the last read-back exchange or the final status signal the
        // update has nothing left to stop: it verifies and succeeds.
        if (k >= n - last_exchange_and_status) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out.ends_with(texts::success));
            EXPECT_TRUE(holds_the_image(dev().flash, img));
            continue;
        }
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_TRUE(only_line_after_signal(r, texts::update_interrupted));
        EXPECT_EQ(sim::model().died_of_signal, c.sig);
        expect_only_cleanup_after(k);
        // A boot program cut short is never started.
        EXPECT_EQ(dev().started, k >= boot_transfers);
        expect_next_run_repairs(dev().pid, path, img);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         testing::Values(StopCase{"sigint", SIGINT, 23}, StopCase{"sigterm", SIGTERM, 29},
                                         StopCase{"sighup", SIGHUP, 31}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ImageReadCase {
    const char *name;
    uint16_t pid;
    int sig;
};

class StopWhileTheImageIsRead : public CutOff, public testing::WithParamInterface<ImageReadCase> {};

// The image is read once the handlers are in place, just before the boot
// download, the fallback's erase of sector 0 or the update's init: a signal
// then keeps every command back, and the line that says so is the only one.
TEST_P(StopWhileTheImageIsRead, SendsNothingAndSaysOnlySo)
{
    const ImageReadCase &c = GetParam();
    std::string path = write_file("fw.bin", images::merged(image_bytes));
    const auto start = older_firmware();
    sim::attach(c.pid).flash = start;
    bool sent = false;
    file_hooks::after_read = [&](int fd, ssize_t r) {
        if (fd > STDERR_FILENO && !sent) {
            sent = true;
            fake_libusb::deliver(c.sig);
        }
        return r;
    };
    Run r = run(path);
    file_hooks::after_read = nullptr;
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_TRUE(only_line_after_signal(r, texts::update_interrupted));
    EXPECT_TRUE(dev().flash == start) << "the flash changed";
    EXPECT_FALSE(dev().started);
    // The update's first status signal goes out before it reads the image.
    for (const std::string &a : harness::attempts())
        EXPECT_EQ(a, "feat 0000");
}

INSTANTIATE_TEST_SUITE_P(Identities, StopWhileTheImageIsRead,
                         testing::Values(ImageReadCase{"boot", sim::boot_pid, SIGINT},
                                         ImageReadCase{"flash", sim::flash_pid, SIGTERM},
                                         ImageReadCase{"fallback", sim::fallback_pid, SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
