// A demonstration on the umockdev testbed: a merged image given by the user,
// a device in boot identity, the real zimflash with its output live, then one
// line on what happened.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "umockdev_testbed.h"
#include "image.h"
#include "sim_device.h"

namespace {

void usage(FILE *to, const char *prog)
{
    fprintf(to,
            "usage: %s IMAGE\n"
            "Attaches a simulated device in boot identity (05a9:%04x) with blank flash, runs the real\n"
            "zimflash on IMAGE against it under umockdev, with its output as it comes, and checks what\n"
            "the device received. Exit status 0 only if the update verified and the device agrees.\n",
            prog, sim::boot_pid);
}

}  // namespace

int main(int argc, char **argv)
{
    // The count is tested first, so argv[1] is read only when there is exactly one argument. A
    // help request prints to stdout and exits 0; a wrong count prints the same text to stderr and
    // exits 2.
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        bool help = argc == 2;
        usage(help ? stdout : stderr, argv[0]);
        return help ? 0 : 2;
    }
    std::string path = argv[1];
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), {});
    // An image of exactly flash_part_offset bytes is refused too: at least one flash byte must
    // follow, which also keeps the subtraction for flash_len below from wrapping.
    if (!f.is_open() || image.size() <= e2e::flash_part_offset) {
        fprintf(stderr, "%s: cannot read a merged image from %s\n", argv[0], path.c_str());
        return 1;
    }
    // The program is re-executed here, so the checks above run a second time. It has to come
    // before the testbed is built, or hotplug events would not reach libudev.
    e2e::enter_mock_environment(argv);

    e2e::Testbed testbed;
    sim::attach(sim::boot_pid);
    printf("running: zimflash %s  (a simulated device in boot identity, blank flash)\n", path.c_str());
    fflush(stdout);

    e2e::RunOptions opt;
    // Pauses in the tool are real time, so a large image can take over a minute.
    opt.limit = std::chrono::minutes(10);
    // The view need not end in a null byte, hence fwrite with its size; the flush shows partial
    // lines at once.
    opt.on_out = [](std::string_view s) {
        fwrite(s.data(), 1, s.size(), stdout);
        fflush(stdout);
    };
    opt.on_err = [](std::string_view s) {
        fwrite(s.data(), 1, s.size(), stderr);
        fflush(stderr);
    };
    // The tool says nothing while it downloads the boot program and waits
    // for the device; the bus shows it.
    opt.on_bus = [](const std::string &what) {
        printf("[bus] %s\n", what.c_str());
        fflush(stdout);
    };
    e2e::Run r = testbed.run({path}, opt);

    const sim::Device &d = sim::model().devices[0];
    uint32_t boot_bytes = std::min<uint32_t>(e2e::boot_program_bytes, static_cast<uint32_t>(image.size()));
    // The count is compared first, so the contents are looked at only when exactly boot_bytes
    // bytes arrived.
    bool boot_ok = d.boot_bytes_written == boot_bytes &&
                   std::equal(image.begin(), image.begin() + boot_bytes, d.boot_mem.begin());
    size_t flash_len = image.size() - e2e::flash_part_offset;
    // Compares flash from its address 0 for the length of the image's flash part: with 4096 bytes
    // past flash_part_offset, 4096 are checked and the flash beyond them is not.
    bool flash_ok = std::equal(image.begin() + e2e::flash_part_offset, image.end(), d.flash.begin());
    // Exit status 0 is not enough: the simulated device's own record must agree, and no request
    // may have gone unserved.
    bool ok = r.status == 0 && boot_ok && d.started && flash_ok && d.protocol_errors.empty() &&
              testbed.host_errors().empty();
    if (ok) {
        printf("\ndemo: zimflash sent the simulated 05a9:%04x its %u-byte boot program, found it back as "
               "05a9:%04x, wrote the %zu-byte flash image and verified it (%.1f s, exit 0); image: %s\n",
               sim::boot_pid, boot_bytes, d.pid, flash_len, static_cast<double>(r.took.count()) / 1000, path.c_str());
        return 0;
    }
    printf("\ndemo FAILED: zimflash exit status %d%s; boot program %s; device %s as 05a9:%04x; flash %s; "
           "%zu protocol errors; image: %s\n",
           r.status, r.timed_out ? " (killed, too slow)" : "", boot_ok ? "received" : "NOT received",
           d.started ? "restarted" : "NOT restarted", d.pid, flash_ok ? "matches" : "DIFFERS",
           d.protocol_errors.size(), path.c_str());
    for (const std::string &e : d.protocol_errors)
        printf("  protocol error: %s\n", e.c_str());
    for (const std::string &e : testbed.host_errors())
        printf("  not emulated: %s\n", e.c_str());
    return 1;
}
