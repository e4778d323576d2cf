// A try-out on the umockdev testbed: N simulated devices at ports of their own,
// and any command run against them with the real zimflash first on its PATH.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image.h"
#include "images.h"
#include "sim_device.h"
#include "umockdev_testbed.h"

namespace {

constexpr int devices_max = 15;  // the testbed's first ports on one bus
constexpr int seconds_max = 3600;
constexpr int transfer_max = 1000000;
// The sample image's flash part: 17 program chunks, an update of a few seconds.
constexpr uint32_t sample_payload_bytes = 0x1080;
constexpr uint32_t sample_seed = 0x5A3D1E;
// As long as a watch is left to run: the command ends it, not the testbed.
constexpr auto command_limit = std::chrono::hours(24 * 7);

constexpr uint16_t identities[] = {sim::boot_pid, sim::flash_pid, sim::fallback_pid};

const char *identity_name(uint16_t pid)
{
    return pid == sim::boot_pid ? "boot" : pid == sim::flash_pid ? "flash" : "fallback";
}

void usage(FILE *to, const char *prog)
{
    fprintf(to,
            "usage: %s --in DIR [--cut K:T] [--late K:S] [--unplug K:S] N [...] -- COMMAND...\n"
            "Attaches N (1 to %d) simulated devices, in boot, flash and fallback identity in turn, and\n"
            "runs COMMAND in DIR with the zimflash under test first on PATH. DIR gets image.bin, a sample\n"
            "image, and slots.txt, a label per port. --cut: device K loses power at its transfer T;\n"
            "--late: device K is plugged in S seconds after the start; --unplug: device K is pulled out\n"
            "S seconds after the start. Exit status: COMMAND's.\n",
            prog, devices_max);
}

// "K:V" with K a device of the n attached and V in 1..max; false if not.
bool device_and_value(const char *word, int n, int max, int &k, int &v)
{
    char *end = nullptr;
    errno = 0;
    long dev = strtol(word, &end, 10);
    if (end == word || *end != ':' || dev < 1 || dev > n)
        return false;
    const char *rest = end + 1;
    long value = strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || errno != 0 || value < 1 || value > max)
        return false;
    k = static_cast<int>(dev) - 1;
    v = static_cast<int>(value);
    return true;
}

struct Plan {
    std::string dir;
    int devices = 0;
    std::vector<std::string> faults;  // "--cut K:T" and the like, applied once the devices are attached
    std::vector<std::string> command;
};

// The options and N, in any order, up to the "--" before the command.
bool parse(int argc, char **argv, Plan &p)
{
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string word = argv[i];
        if (word == "--in" || word == "--cut" || word == "--late" || word == "--unplug") {
            if (++i >= argc)
                return false;
            if (word == "--in")
                p.dir = argv[i];
            else
                p.faults.push_back(word + " " + argv[i]);
            continue;
        }
        char *end = nullptr;
        long n = strtol(argv[i], &end, 10);
        if (p.devices != 0 || end == argv[i] || *end != '\0' || n < 1 || n > devices_max)
            return false;
        p.devices = static_cast<int>(n);
    }
    if (p.dir.empty() || p.devices == 0 || i + 1 >= argc)
        return false;
    p.command.assign(argv + i + 1, argv + argc);
    return true;
}

// One "--cut K:T" (or --late, --unplug) on the attached devices.
bool apply(const std::string &fault, int n)
{
    size_t space = fault.find(' ');
    std::string opt = fault.substr(0, space);
    int k = 0, v = 0;
    if (!device_and_value(fault.c_str() + space + 1, n, opt == "--cut" ? transfer_max : seconds_max, k, v))
        return false;
    sim::Device &d = sim::model().devices[static_cast<size_t>(k)];
    if (opt == "--cut") {
        sim::Fault cut{sim::FaultKind::power_cut, sim::Cmd::any, v};
        cut.dev = k;
        sim::inject(cut);
    } else if (opt == "--late") {
        d.appears_at_ms = static_cast<uint64_t>(v) * 1000;
    } else {
        d.leaves_at_ms = static_cast<uint64_t>(v) * 1000;
    }
    return true;
}

// A new file each time: whatever stood at the path (a link too) is removed, never followed.
bool write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// A bin directory with zimflash as the build made it, and a sudo that runs
// its command as it is: the real one would clear the preload and the PATH
// that reach the simulated devices.
bool make_bin(const std::string &bin)
{
    if (mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    std::string link = bin + "/zimflash";
    unlink(link.c_str());
    if (symlink(e2e::zimflash_binary().c_str(), link.c_str()) != 0)
        return false;
    std::string sudo = bin + "/sudo";
    return write_text(sudo, "#!/bin/sh\n# try: the devices are simulated; the command runs as it is.\nexec \"$@\"\n", 0755);
}

// The devices, the directory, then the command; its exit status.
int run_command(const Plan &plan)
{
    e2e::Testbed testbed;
    for (int k = 0; k < plan.devices; k++)
        sim::attach(identities[k % 3]);
    for (const std::string &f : plan.faults) {
        if (!apply(f, plan.devices)) {
            fprintf(stderr, "try: %s: no such device, or a value out of range\n", f.c_str());
            return 2;
        }
    }
    const std::string &dir = plan.dir;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "try: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    std::string slots;
    for (int k = 0; k < plan.devices; k++) {
        std::string port = testbed.port("1-" + std::to_string(k + 1));
        const sim::Device &d = sim::model().devices[static_cast<size_t>(k)];
        fprintf(stderr, "try: device %d at port %s, %s identity (05a9:%04x)%s\n", k + 1, port.c_str(),
                identity_name(d.pid), d.pid, d.appears_at_ms > 0 ? ", plugged in late" : "");
        slots += port + " slot-" + std::to_string(k + 1) + "\n";
    }
    std::string bin = dir + "/.bin";
    std::vector<uint8_t> image = images::merged(e2e::flash_part_offset + sample_payload_bytes, sample_seed);
    if (!write_text(dir + "/image.bin", std::string(image.begin(), image.end())) ||
        !write_text(dir + "/slots.txt", slots) || !make_bin(bin) || chdir(dir.c_str()) != 0) {
        fprintf(stderr, "try: cannot prepare %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "try: in %s (image.bin, slots.txt): %s\n", dir.c_str(), plan.command[0].c_str());
    const char *path = getenv("PATH");
    setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

    // Ctrl-C reaches the command from the terminal; the command decides.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    e2e::RunOptions opt;
    opt.limit = command_limit;
    opt.out = e2e::Stdout::inherited;
    opt.program = plan.command[0];
    opt.pass_stop = true;
    e2e::Run r = testbed.run(std::vector<std::string>(plan.command.begin() + 1, plan.command.end()), opt);
    for (const std::string &e : testbed.host_errors())
        fprintf(stderr, "try: not emulated: %s\n", e.c_str());
    return r.status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout, argv[0]);
        return 0;
    }
    Plan plan;
    if (!parse(argc, argv, plan)) {
        usage(stderr, argv[0]);
        return 2;
    }
    e2e::enter_mock_environment(argv);
    try {
        return run_command(plan);
    } catch (const std::exception &e) {
        fprintf(stderr, "try: %s\n", e.what());
        return 1;
    }
}
