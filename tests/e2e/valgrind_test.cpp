// The real zimflash under valgrind's memcheck, on the real libusb under
// umockdev: a whole update and failing ones, with no memory error and no leak.
// It catches what ASan does not, such as a branch on reply bytes the device
// never sent.
#include <fstream>
#include <iterator>

#include <libusb.h>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

constexpr int memcheck_error_status = 99;  // never the tool's own: 0 or 255

struct MemcheckCase {
    const char *name;
    uint16_t pid;
    std::vector<sim::Fault> faults;
    int status;
    std::string ending;  // of the output
};

class Memcheck : public EndToEnd, public testing::WithParamInterface<MemcheckCase> {
protected:
    std::string log_path = testbed.temp_path("memcheck.log");

    std::vector<std::string> valgrind()
    {
        return {VALGRIND_BINARY,
                "-q",
                "--error-exitcode=" + std::to_string(memcheck_error_status),
                "--leak-check=full",
                "--show-leak-kinds=definite,indirect,possible",
                "--errors-for-leak-kinds=definite,indirect,possible",
                "--suppressions=" VALGRIND_SUPPRESSIONS,
                "--log-file=" + log_path};
    }
};

TEST_P(Memcheck, FindsNoErrorOverAWholeRun)
{
    const MemcheckCase &c = GetParam();
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::attach(c.pid);
    for (const sim::Fault &f : c.faults)
        sim::inject(f);
    e2e::RunOptions opt;
    opt.wrapper = valgrind();
    opt.limit = std::chrono::minutes(3);

    e2e::Run r = run(opt);

    std::ifstream log(log_path);
    std::string report((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(report, "");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    expect_sound(sim::model().devices[0]);
    for (const sim::Fault &f : sim::model().faults)
        EXPECT_GT(f.fired, 0) << "a fault that never fired";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Memcheck,
    testing::Values(
        MemcheckCase{"boot_identity_whole_update", sim::boot_pid, {}, 0, std::string(texts::verify_step) + texts::success},
        MemcheckCase{"verify_fails", sim::flash_pid, {{sim::FaultKind::corrupt_read, sim::Cmd::read, 0x800}}, failed,
                     std::string(texts::verify_step) + texts::verify_failed + texts::erase_one},
        // Every transfer left to time out: libusb discards each URB.
        MemcheckCase{"device_stops_answering",
                     sim::flash_pid,
                     {{sim::FaultKind::device_gone, sim::Cmd::program, sim::forever, 5, sim::forever,
                       LIBUSB_ERROR_TIMEOUT}},
                     failed,
                     texts::write_at(25) + texts::write_err + texts::erase_one + texts::sector_0_not_erased},
        // Short replies and busy ones: bytes past what the device sent are never looked at.
        MemcheckCase{"short_and_busy_replies",
                     sim::flash_pid,
                     {{sim::FaultKind::busy, sim::Cmd::sector_erase, 3, 1, 1},
                      {sim::FaultKind::zero_length_poll, sim::Cmd::program, 2, 2, 1},
                      // The first read of the read-back, after the bootloader check's 16.
                      {sim::FaultKind::reply_truncated, sim::Cmd::read, 40, 17, 1}},
                     failed,
                     std::string(texts::verify_step) + texts::read_err + texts::read_err + texts::erase_one}),
    case_name);

}  // namespace
}  // namespace e2e_test
