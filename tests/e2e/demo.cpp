// A demonstration on the end-to-end bench: a full-size merged image, a device
// in boot identity, the real zimflash with its output live, then a summary.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "bench.h"
#include "image.h"
#include "sim_device.h"

namespace {

void usage(const char *prog)
{
    printf("usage: %s\n"
           "Makes a %u-byte merged image with a valid trailer, attaches a simulated device in boot\n"
           "identity (05a9:%04x) with blank flash, runs the real zimflash on it under umockdev and\n"
           "checks what the device received. Exit status 0 only if the update verified.\n",
           prog, e2e::full_image_bytes, sim::boot_pid);
}

const char *yes(bool v)
{
    return v ? "yes" : "NO";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        usage(argv[0]);
        return strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ? 0 : 2;
    }
    e2e::enter_mock_environment(argv);

    e2e::Bench bench;
    std::vector<uint8_t> image = e2e::make_image(e2e::full_image_bytes, 0x5EED);
    std::string path = bench.write_file("merged.bin", image);
    sim::attach(sim::boot_pid);
    printf("image: %s (%zu bytes)\n", path.c_str(), image.size());
    printf("device: 05a9:%04x, boot identity, blank flash\n", sim::boot_pid);
    printf("running: %s %s\n\n", e2e::zimflash_binary().c_str(), path.c_str());
    fflush(stdout);

    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(10);
    opt.on_out = [](std::string_view s) {
        fwrite(s.data(), 1, s.size(), stdout);
        fflush(stdout);
    };
    opt.on_err = [](std::string_view s) {
        fwrite(s.data(), 1, s.size(), stderr);
        fflush(stderr);
    };
    e2e::Run r = bench.run({path}, opt);

    const sim::Device &d = sim::model().devices[0];
    bool boot_ok = d.boot_bytes_written == e2e::boot_program_bytes &&
                   std::equal(image.begin(), image.begin() + e2e::boot_program_bytes, d.boot_mem.begin());
    size_t flash_len = image.size() - e2e::flash_part_offset;
    bool flash_ok = std::equal(image.begin() + e2e::flash_part_offset, image.end(), d.flash.begin());
    bool ok = r.status == 0 && boot_ok && d.started && flash_ok && d.protocol_errors.empty() &&
              bench.host_errors().empty();

    printf("\n--- summary ---\n");
    if (r.timed_out)
        printf("zimflash was killed after %lld s\n", static_cast<long long>(opt.limit.count() / 1000));
    printf("zimflash exit status: %d\n", r.status);
    printf("boot bytes received:  %u (first %u bytes of the image: %s)\n", d.boot_bytes_written,
           e2e::boot_program_bytes, boot_ok ? "match" : "DIFFER");
    printf("started, came back:   %s, as 05a9:%04x\n", yes(d.started), d.pid);
    printf("flash verified:       %s (%zu bytes at 0x000000 against image offset 0x%X)\n", yes(flash_ok), flash_len,
           e2e::flash_part_offset);
    printf("device commands:      %zu, protocol errors: %zu\n", d.commands.size(), d.protocol_errors.size());
    for (const std::string &e : d.protocol_errors)
        printf("  protocol error: %s\n", e.c_str());
    for (const std::string &e : bench.host_errors())
        printf("  not emulated: %s\n", e.c_str());
    printf("result:               %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
