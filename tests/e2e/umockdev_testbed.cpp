// The testbed, the device records that follow the model's devices on and off
// the bus, and the child process running zimflash with its output captured.
#include "umockdev_testbed.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <new>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include "sim_device.h"
#include "testbed_clock.h"
#include "urb_server.h"

extern char **environ;

namespace e2e {

namespace {

constexpr const char *preload_lib = "libumockdev-preload.so.0";

// Device, configuration and one vendor interface; the product id is patched
// into bytes 10 and 11 (little-endian) for the identity the device is in.
constexpr uint8_t descriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xA9, 0x05, 0x81, 0xF5, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
};

volatile sig_atomic_t stop_signal = 0;
bool testbed_alive = false;

// Installed only while a testbed lives: the run loop kills the child, and the
// harness, once it has removed the testbed, dies of the same signal.
void on_stop(int sig)
{
    stop_signal = sig;
}

[[noreturn]] void fail(const char *what, GError *err)
{
    std::string msg = std::string(what) + ": " + (err != nullptr ? err->message : "failed");
    if (err != nullptr)
        g_error_free(err);
    throw std::runtime_error(msg);
}

char hexdigit(unsigned v)
{
    return "0123456789abcdef"[v & 0xF];
}

// One device on the bus: which enumeration of which model device it shows.
struct Record {
    int dev;
    uint32_t enumeration;
    uint16_t pid;
    std::string syspath;
};

}  // namespace

std::string zimflash_binary()
{
    return ZIMFLASH_BINARY;
}

int machine_factor()
{
    static int factor = [] {
        cpu_set_t mine;
        long cores = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : sysconf(_SC_NPROCESSORS_ONLN);
        const char *jobs = getenv("ZIMFLASH_JOBS");
        if (jobs != nullptr && atol(jobs) > 0)
            cores = std::min(cores, atol(jobs));
        double load = 0;
        if (cores < 1 || getloadavg(&load, 1) != 1)
            return 1;
        // /proc/loadavg's fourth field: runnable tasks now, this one among them.
        FILE *f = fopen("/proc/loadavg", "re");
        long runnable = 0;
        if (f != nullptr && fscanf(f, "%*f %*f %*f %ld/", &runnable) == 1)
            load = std::max(load, static_cast<double>(runnable - 1));
        if (f != nullptr)
            fclose(f);
        return std::max(1, static_cast<int>(std::ceil(load / static_cast<double>(cores))));
    }();
    return factor;
}

namespace {

// The tool holds each port by a lock file in /run/zimflash, one directory for
// every process on the host, and every test puts its devices at the same few
// ports while CTest runs many harnesses at once, beside the suites of other
// builds and checkouts. So each harness process claims a slot of its own,
// held by an flock for its life, and the testbed moves every model device to
// buses and first ports of that slot: harnesses never share a port, in
// whatever namespace, chroot or container they run. The slots live beside
// the locks, in /run, so that wherever two harnesses share the one they
// share the other.
constexpr const char *slot_dir = "/run/zimflash-e2e-slots";
// A model device's bus and first port are each 1 to 15; a slot adds a
// multiple of 16 to both. 15 x 15 slots, the first of them moving nothing.
constexpr int slot_stride = 16;
constexpr int slot_blocks = 15;
constexpr int slots = slot_blocks * slot_blocks;
// 3000 rounds x 100 ms: five minutes for another harness to end.
constexpr int slot_rounds = 3000;
constexpr useconds_t slot_pause_us = 100000;

int try_slot(int s)
{
    std::string path = std::string(slot_dir) + "/slot-" + std::to_string(s);
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;  // held open, and so locked, until the process ends
    close(fd);
    return -1;
}

// The slot of this process, claimed on first use.
int slot()
{
    static int claimed = -1;
    if (claimed >= 0)
        return claimed;
    if (mkdir(slot_dir, 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(std::string("cannot make ") + slot_dir + ": " + strerror(errno));
    for (int round = 0; round < slot_rounds; round++) {
        for (int s = 0; s < slots; s++) {
            if (try_slot(s) >= 0)
                return claimed = s;
        }
        usleep(slot_pause_us);
    }
    throw std::runtime_error(std::string("every port slot in ") + slot_dir + " stayed taken");
}

// A model bus or first port, moved into this process's slot (block 0: the bus).
uint8_t in_slot(uint8_t number, int block)
{
    if (number < 1 || number >= slot_stride)
        throw std::logic_error("a model device's bus and first port are 1 to 15, not " + std::to_string(number));
    return static_cast<uint8_t>(number + slot_stride * block);
}

uint8_t slot_bus(uint8_t bus)
{
    return in_slot(bus, slot() / slot_blocks);
}

std::vector<uint8_t> slot_ports(std::vector<uint8_t> ports)
{
    if (!ports.empty())
        ports[0] = in_slot(ports[0], slot() % slot_blocks);
    return ports;
}

}  // namespace

void enter_mock_environment(char **argv)
{
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr)
        return;
    // Once only: a loader that drops the preload must not have this exec
    // itself again and again.
    constexpr const char *reexecuted = "ZIMFLASH_E2E_REEXECUTED";
    if (getenv(reexecuted) != nullptr) {
        fprintf(stderr, "e2e: %s is still not loaded after a re-execution under it\n", preload_lib);
        exit(1);
    }
    setenv(reexecuted, "1", 1);
    // Ours first, so that its bind, connect and sendmsg come before the preload's.
    std::string lp = std::string(ZIMFLASH_E2E_PRELOAD) + ":" + preload_lib;
    if (preload != nullptr && *preload != '\0')
        lp += std::string(":") + preload;
    setenv("LD_PRELOAD", lp.c_str(), 1);
    // The preload comes before a sanitized program's ASan runtime, which
    // would otherwise refuse to start; the child inherits the same.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "e2e: cannot re-execute under %s: %s\n", preload_lib, strerror(errno));
    exit(1);
}

struct Testbed::Impl {
    UMockdevTestbed *testbed = nullptr;
    Host host;
    std::vector<std::unique_ptr<UrbServer>> servers;  // every node ever attached
    std::map<int, Record> on_bus;                      // by model device
    std::map<uint8_t, int> next_devnum;                // by bus; the root hub is address 1
    std::map<std::string, std::string> hubs;           // kernel name ("3-4") to sysfs path
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::string> nodes;  // every node ever attached, as the tool names it
    std::function<void(const std::string &)> tell_bus;
    std::string other_device;  // of another subsystem, for send_other_uevent
    std::string clock_path;    // the testbed's clock, for runs that pause on it
    TestbedClock *clock = nullptr;
    struct sigaction old_int {}, old_term {};

    ~Impl();
    void sync();
    void plug(int dev, uint16_t pid, uint32_t enumeration);
    void unplug(int dev);
    std::string hub_path(uint8_t bus, const std::vector<uint8_t> &ports, size_t levels);
    void add_record(const std::string &syspath, uint8_t bus, int devnum, const std::string &descriptors,
                    const std::string &serial = "");
};

// Called often from the run loop: the bus follows the model within a few ms.
void Testbed::Impl::sync()
{
    std::vector<int> out;
    std::vector<Record> in;
    std::vector<std::string> news;
    // A pause asked for by now ends once the bus stands as it does then.
    uint64_t asked_us = clock->asked_us.load();
    {
        std::lock_guard<std::mutex> g(host.lock);
        host.ahead_ms = asked_us / 1000;
        host.tick();
        const auto &devs = sim::model().devices;
        for (size_t i = 0; i < devs.size(); i++) {
            int dev = static_cast<int>(i);
            const sim::Device &d = devs[i];
            bool wanted = sim::plugged(d);
            auto it = on_bus.find(dev);
            bool current = it != on_bus.end() && it->second.enumeration == d.enumeration && it->second.pid == d.pid;
            if (it != on_bus.end() && (!wanted || !current)) {
                out.push_back(dev);
                char line[120];
                snprintf(line, sizeof line, "05a9:%04x left the bus", it->second.pid);
                std::string said = line;
                if (it->second.pid == sim::boot_pid && d.started) {
                    snprintf(line, sizeof line, " after %u bytes of boot program and the start request",
                             d.boot_bytes_written);
                    said += line;
                }
                news.push_back(said);
            }
            if (!wanted || current)
                continue;
            in.push_back(Record{dev, d.enumeration, d.pid, ""});
            // The real library opens whatever node is there: a device that
            // refuses to open exists only for the unit tier's fake library.
            if (!d.openable)
                host.errors.push_back("device " + std::to_string(dev) + ": openable = false is not emulated");
        }
    }
    for (int dev : out)
        unplug(dev);
    for (const Record &r : in) {
        plug(r.dev, r.pid, r.enumeration);
        char line[80];
        snprintf(line, sizeof line, "05a9:%04x came onto the bus as %s", r.pid, nodes.back().c_str());
        news.push_back(line);
    }
    clock->reached_us.store(asked_us);
    if (tell_bus)
        for (const std::string &n : news)
            tell_bus(n);
}

namespace {

std::string hex_of(const uint8_t *bytes, size_t n)
{
    std::string hex;
    for (size_t i = 0; i < n; i++) {
        hex += hexdigit(bytes[i] >> 4);
        hex += hexdigit(bytes[i]);
    }
    return hex;
}

// A hub: class 09 in the device and the interface descriptor; libusb only
// lists it, so that it can link the devices behind it as their parent.
constexpr uint8_t hub_descriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
};

// "3-4.2" from bus 3 and the chain 4, 2 (its first levels ports).
std::string kernel_name(uint8_t bus, const std::vector<uint8_t> &ports, size_t levels)
{
    std::string name(levels == 0 ? "usb" : "");
    name.append(std::to_string(bus));
    for (size_t i = 0; i < levels; i++)
        name.append(i == 0 ? "-" : ".").append(std::to_string(ports[i]));
    return name;
}

}  // namespace

// One record as the kernel's sysfs shows a USB device: libusb takes bus and
// address from busnum and devnum, and the port chain from the name alone.
void Testbed::Impl::add_record(const std::string &syspath, uint8_t bus, int devnum, const std::string &descriptors,
                               const std::string &serial)
{
    char node[40];
    snprintf(node, sizeof node, "bus/usb/%03u/%03d", bus, devnum);
    // sysfs values end in a newline; "\\n" is the record's escape for one.
    std::string rec = "P: " + syspath.substr(4) + "\n" + "N: " + node + "\n" + "E: SUBSYSTEM=usb\n" +
                      "E: DEVTYPE=usb_device\n" + "E: DEVNAME=/dev/" + node + "\n" + "E: BUSNUM=" + std::string(node + 8, 3) +
                      "\n" + "E: DEVNUM=" + std::string(node + 12, 3) + "\n" + "A: busnum=" +
                      std::to_string(bus) + "\\n\n" + "A: devnum=" + std::to_string(devnum) + "\\n\n" +
                      "A: bConfigurationValue=1\\n\n" + "A: speed=480\\n\n" +
                      (serial.empty() ? "" : "A: serial=" + serial + "\\n\n") + "H: descriptors=" + descriptors +
                      "\n";
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, rec.c_str(), &err))
        fail("add_from_string", err);
}

// The sysfs path of the hub at the chain's first levels ports, its records
// and those of the hubs above it added on first use: the root hub usbB, then
// a hub at each level, as a station's tree of hubs.
std::string Testbed::Impl::hub_path(uint8_t bus, const std::vector<uint8_t> &ports, size_t levels)
{
    std::string name = kernel_name(bus, ports, levels);
    if (auto it = hubs.find(name); it != hubs.end())
        return it->second;
    std::string above = levels == 0 ? "/sys/devices/platform/zimflash-hcd" : hub_path(bus, ports, levels - 1);
    std::string path = above + "/" + name;
    if (levels == 0)
        next_devnum[bus] = 1;
    add_record(path, bus, next_devnum[bus]++, hex_of(hub_descriptors, sizeof hub_descriptors));
    hubs[name] = path;
    return path;
}

void Testbed::Impl::plug(int dev, uint16_t pid, uint32_t enumeration)
{
    const sim::Device &d = sim::model().devices[static_cast<size_t>(dev)];
    if (d.ports.empty() || d.ports.size() > 7)
        throw std::logic_error("device " + std::to_string(dev) + ": one to seven ports, as USB allows");
    uint8_t bus = slot_bus(d.bus);
    std::vector<uint8_t> ports = slot_ports(d.ports);
    // Same port after a re-enumeration, new address, as on a real hub.
    std::string syspath = hub_path(bus, ports, ports.size() - 1) + "/" + kernel_name(bus, ports, ports.size());
    int devnum = next_devnum[bus]++;
    char node[40];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03d", bus, devnum);

    auto server = std::make_unique<UrbServer>(host, dev, enumeration);
    GError *err = nullptr;
    // The handler first: the add uevent may have the tool open the node at once.
    if (!umockdev_testbed_attach_ioctl(testbed, node, server->handler(), &err))
        fail("attach_ioctl", err);
    servers.push_back(std::move(server));
    nodes.push_back(node);

    uint8_t desc[sizeof descriptors];
    memcpy(desc, descriptors, sizeof desc);
    desc[10] = static_cast<uint8_t>(pid);
    desc[11] = static_cast<uint8_t>(pid >> 8);
    add_record(syspath, bus, devnum, hex_of(desc, sizeof desc), d.serial);
    on_bus[dev] = Record{dev, enumeration, pid, syspath};
}

// The remove uevent before the record goes: a library context that stays
// open drops the device on it; without it, the context would keep listing
// the old device beside the new one at the same port.
void Testbed::Impl::unplug(int dev)
{
    auto it = on_bus.find(dev);
    umockdev_testbed_uevent(testbed, it->second.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, it->second.syspath.c_str());
    on_bus.erase(it);
}

Testbed::Testbed() : impl_(std::make_unique<Impl>())
{
    if (testbed_alive)
        throw std::logic_error("one testbed per process at a time");
    sim::reset();
    // Finer sleeps for the tool's 50 ms pauses and the run loop; inherited by the child.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    impl_->testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        throw std::runtime_error(std::string(preload_lib) + " is not loaded: call enter_mock_environment first");
    slot();
    char tmpl[] = "/tmp/zimflash-e2e.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    impl_->dir = tmpl;
    impl_->clock_path = temp_path("clock");
    int clock_fd = open(impl_->clock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    void *clock = MAP_FAILED;
    if (clock_fd >= 0 && ftruncate(clock_fd, sizeof(TestbedClock)) == 0)
        clock = mmap(nullptr, sizeof(TestbedClock), PROT_READ | PROT_WRITE, MAP_SHARED, clock_fd, 0);
    if (clock_fd >= 0)
        close(clock_fd);
    if (clock == MAP_FAILED)
        throw std::runtime_error("cannot make the testbed's clock " + impl_->clock_path);
    impl_->clock = new (clock) TestbedClock{};
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &impl_->old_int);
    sigaction(SIGTERM, &sa, &impl_->old_term);
    testbed_alive = true;
}

// Also what a constructor that throws leaves to clean up.
Testbed::Impl::~Impl()
{
    if (clock != nullptr)
        munmap(clock, sizeof *clock);
    for (const std::string &f : files)
        remove(f.c_str());
    if (!dir.empty())
        rmdir(dir.c_str());
    // Removes the testbed's directory and detaches the handlers before they go.
    if (testbed != nullptr)
        g_object_unref(testbed);
    servers.clear();
}

Testbed::~Testbed()
{
    struct sigaction old_int = impl_->old_int, old_term = impl_->old_term;
    impl_.reset();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    testbed_alive = false;
    if (stop_signal != 0) {
        int sig = stop_signal;
        stop_signal = 0;
        raise(sig);
    }
}

std::string Testbed::temp_path(const std::string &name)
{
    std::string path = impl_->dir + "/" + name;
    impl_->files.push_back(path);
    return path;
}

std::string Testbed::port(const std::string &model) const
{
    size_t dash = model.find('-');
    if (dash == std::string::npos || dash == 0)
        throw std::logic_error("not a port: " + model);
    size_t first_end = model.find('.', dash);
    auto number = [&](size_t from, size_t to) {
        std::string digits = model.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            throw std::logic_error("not a port: " + model);
        return static_cast<uint8_t>(std::stoi(digits));
    };
    uint8_t bus = slot_bus(number(0, dash));
    uint8_t first = slot_ports({number(dash + 1, first_end)})[0];
    std::string rest = first_end == std::string::npos ? "" : model.substr(first_end);
    return std::to_string(bus) + "-" + std::to_string(first) + rest;
}

std::string Testbed::model_ports(const std::string &text) const
{
    static const std::regex port_token("([0-9]+)-([0-9]+)((\\.[0-9]+)*)");
    const std::string one = port("1-1");
    const int bus_shift = std::stoi(one) - 1;
    const int first_shift = std::stoi(one.substr(one.find('-') + 1)) - 1;
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), port_token), end; it != end; ++it) {
        const std::smatch &m = *it;
        out.append(from, m[0].first);
        int bus = std::stoi(m[1].str()) - bus_shift, first = std::stoi(m[2].str()) - first_shift;
        std::string model = std::to_string(bus) + "-" + std::to_string(first) + m[3].str();
        bool ours = bus >= 1 && bus <= 15 && first >= 1 && first <= 15 && port(model) == m[0].str();
        out.append(ours ? model : m[0].str());
        from = m[0].second;
    }
    out.append(from, text.cend());
    return out;
}

std::string Testbed::write_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::string path = temp_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    bool written = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::vector<std::string> Testbed::host_errors()
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    return impl_->host.errors;
}

void Testbed::unplug_at(int dev, sim::Cmd cmd, int nth)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    impl_->host.unplugs.push_back(Host::Unplug{dev, cmd, nth});
}

void Testbed::unplug(int dev)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    sim::model().devices[static_cast<size_t>(dev)].attached = false;
}

void Testbed::replug(int dev)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    sim::Device &d = sim::model().devices[static_cast<size_t>(dev)];
    d.attached = true;
    d.enumeration++;
}

void Testbed::bring_on(int dev)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    impl_->host.tick();
    sim::model().devices[static_cast<size_t>(dev)].appears_at_ms = sim::model().now_ms;
}

bool Testbed::listening(pid_t pid)
{
    if (pid <= 0)
        return false;
    // The uevent sockets' preload binds each process's at event<fd>-<pid>.
    const std::string tail = "-" + std::to_string(pid);
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::error_code ec;
    bool found = false;
    for (const auto &e : std::filesystem::directory_iterator(root, ec)) {
        std::string name = e.path().filename();
        found = found || (name.starts_with("event") && name.ends_with(tail));
    }
    g_free(root);
    return found;
}

void Testbed::send_other_uevent()
{
    if (impl_->other_device.empty()) {
        gchar *path = umockdev_testbed_add_device(impl_->testbed, "misc", "zimflash-other", nullptr, nullptr, nullptr);
        if (path == nullptr)
            throw std::runtime_error("cannot add a device of another subsystem");
        impl_->other_device = path;
        g_free(path);
    }
    umockdev_testbed_uevent(impl_->testbed, impl_->other_device.c_str(), "change");
}

void Testbed::signal_run(int sig)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    impl_->host.deliver(sig);
}

pid_t Testbed::run_pid()
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    return impl_->host.child;
}

int Testbed::opens(int dev)
{
    std::lock_guard<std::mutex> g(impl_->host.lock);
    auto it = impl_->host.opens.find(dev);
    return it != impl_->host.opens.end() ? it->second : 0;
}

std::vector<std::string> Testbed::node_files()
{
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::vector<std::string> paths;
    for (const std::string &node : impl_->nodes)
        paths.push_back(std::string(root) + node);
    g_free(root);
    return paths;
}

namespace {

// Reads what is there; false at end of file.
bool drain(int fd, std::string &to, const std::function<void(std::string_view)> &tell)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            to.append(buf, static_cast<size_t>(n));
            if (tell)
                tell(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

namespace {

// umockdev's preload names each process's uevent socket after its descriptor
// number, one name per testbed, and removes that name when any process
// closes a uevent socket of that number: a station's run whose own socket got
// the station's number would leave the station deaf to every later plug on
// its exit. A station is started with descriptors 3 to this held open, so
// that its own are numbered above any of its runs' (which it closes).
constexpr int station_band_top_fd = 63;

bool is_station(const std::vector<std::string> &args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string &a) { return a == "--watch" || a == "--all"; });
}

// A pipe full to the brim, through a description of its own so that the
// child's end stays blocking: its next write waits for a reader that never comes.
void fill_pipe(int write_end)
{
    int fd = open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the pipe again");
    std::string filler(4096, '#');
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    close(fd);
}

// One zimflash child and the ends of its output pipes.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
    bool out_open = false, err_open = false, exited = false;
    bool started = false;
    bool stop_passed = false;
    int stalled_out = -1;  // the reading end of a stalled standard output, never read
    int wstatus = 0;
    std::chrono::steady_clock::time_point started_at;
    Run r;
};

void spawn(Child &c, const std::vector<std::string> &args, const RunOptions &opt, const std::string &clock_path)
{
    std::vector<std::string> words;
    // coreutils' env sets SIG_IGN and execs: the disposition crosses exec as
    // it does from nohup or from a shell to a script's background job.
    if (!opt.ignored.empty()) {
        std::string sigs;
        for (int sig : opt.ignored)
            sigs += (sigs.empty() ? "" : ",") + std::to_string(sig);
        words = {"env", "--ignore-signal=" + sigs};
    }
    words.insert(words.end(), opt.wrapper.begin(), opt.wrapper.end());
    words.push_back(opt.program.empty() ? zimflash_binary() : opt.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    bool piped = opt.out != Stdout::inherited;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (piped && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe2 failed");
    // No reader from the start: the tool's every write to it fails with EPIPE.
    // A stalled one is never read: the reading end stays open, unread.
    bool out_open = piped && opt.out != Stdout::broken_pipe && opt.out != Stdout::stalled;
    if (piped && opt.out == Stdout::broken_pipe)
        close(out[0]);
    if (opt.out == Stdout::stalled)
        fill_pipe(out[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (opt.out == Stdout::full_device)
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    }
    for (int fd : opt.closed_fds)
        posix_spawn_file_actions_addclose(&fa, fd);
    for (int fd = 3; is_station(args) && fd <= station_band_top_fd; fd++)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDONLY, 0);
    // The tool must cope with SIGPIPE as the shell leaves it, whatever the
    // test runner did with its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGPIPE);
    if (opt.pass_stop) {
        sigaddset(&sigs, SIGINT);
        sigaddset(&sigs, SIGQUIT);
    }
    posix_spawnattr_setsigdefault(&attr, &sigs);
    sigemptyset(&sigs);
    posix_spawnattr_setsigmask(&attr, &sigs);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The child inherits LD_PRELOAD and the testbed's UMOCKDEV_DIR.
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++)
        env.push_back(*e);
    std::string on_clock = std::string(testbed_clock_variable) + "=" + clock_path;
    if (opt.virtual_pauses)
        env.push_back(on_clock.data());
    env.push_back(nullptr);
    int rc = posix_spawnp(&c.pid, argv[0], &fa, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (piped) {
        close(out[1]);
        close(err[1]);
    }
    if (rc != 0) {
        if (out_open || opt.out == Stdout::stalled)
            close(out[0]);
        if (piped)
            close(err[0]);
        throw std::runtime_error("cannot start " + words[0] + ": " + strerror(rc));
    }
    if (opt.out == Stdout::stalled)
        c.stalled_out = out[0];
    if (out_open)
        fcntl(out[0], F_SETFL, O_NONBLOCK);
    if (piped)
        fcntl(err[0], F_SETFL, O_NONBLOCK);
    c.out = out_open ? out[0] : -1;
    c.err = err[0];
    c.out_open = out_open;
    c.err_open = piped;
    c.started = true;
    c.started_at = std::chrono::steady_clock::now();
}

bool done(const Child &c)
{
    return c.started && c.exited && !c.out_open && !c.err_open;
}

void finish(Child &c)
{
    c.r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.started_at);
    if (c.out >= 0)
        close(c.out);
    if (c.stalled_out >= 0)
        close(c.stalled_out);
    if (c.err >= 0)
        close(c.err);
    if (WIFEXITED(c.wstatus)) {
        c.r.status = WEXITSTATUS(c.wstatus);
    } else if (WIFSIGNALED(c.wstatus)) {
        c.r.killed_by = WTERMSIG(c.wstatus);
        c.r.status = 128 + c.r.killed_by;
    }
}

}  // namespace

Run Testbed::run(const std::vector<std::string> &args, const RunOptions &opt)
{
    return run_all({Job{args}}, opt).front();
}

std::vector<Run> Testbed::run_all(const std::vector<Job> &jobs, const RunOptions &opt)
{
    std::vector<Child> children(jobs.size());
    if (stop_signal != 0) {
        for (Child &c : children)
            c.r.interrupted = true;
        return std::vector<Run>(jobs.size(), children.front().r);
    }
    impl_->tell_bus = opt.on_bus;
    impl_->sync();
    auto deadline = std::chrono::steady_clock::now() + opt.limit * machine_factor();
    for (;;) {
        // A job waiting for another's output starts once it is there, or
        // once that one has ended without it.
        for (size_t i = 0; i < jobs.size(); i++) {
            const Job &j = jobs[i];
            if (children[i].started)
                continue;
            const Child *after = j.after >= 0 ? &children[static_cast<size_t>(j.after)] : nullptr;
            if (after == nullptr || (after->started && (after->r.out.find(j.after_out) != std::string::npos ||
                                                         after->exited)))
                spawn(children[i], j.args, opt, impl_->clock_path);
            if (i == 0 && children[i].started) {
                // A signal the model wants delivered goes to the first run.
                std::lock_guard<std::mutex> g(impl_->host.lock);
                impl_->host.child = children[i].pid;
                if (int sig = impl_->host.signal_waiting) {
                    impl_->host.signal_waiting = 0;
                    impl_->host.deliver(sig);
                }
            }
        }
        if (std::all_of(children.begin(), children.end(), done))
            break;
        std::vector<pollfd> fds;
        bool running = false;
        for (const Child &c : children) {
            fds.push_back({c.out_open ? c.out : -1, POLLIN, 0});
            fds.push_back({c.err_open ? c.err : -1, POLLIN, 0});
            running = running || (c.started && !c.exited);
        }
        // Short, so that a re-enumeration shows on the bus within a few ms.
        poll(fds.data(), fds.size(), running ? 2 : 50);
        for (Child &c : children) {
            if (c.out_open)
                c.out_open = drain(c.out, c.r.out, opt.on_out);
            if (c.err_open)
                c.err_open = drain(c.err, c.r.err, opt.on_err);
        }
        if (opt.on_turn)
            opt.on_turn();
        impl_->sync();
        bool late = std::chrono::steady_clock::now() > deadline;
        for (Child &c : children) {
            if (!c.started || c.exited)
                continue;
            // Reaped under the lock that signals go out under: a due signal
            // never goes to a pid that is no longer the child's.
            std::unique_lock<std::mutex> g(impl_->host.lock);
            c.exited = waitpid(c.pid, &c.wstatus, WNOHANG) == c.pid;
            if (c.exited && impl_->host.child == c.pid)
                impl_->host.child = impl_->host.signal_waiting = 0;
            g.unlock();
            if (!c.exited && !late && stop_signal != 0 && opt.pass_stop) {
                if (!c.stop_passed)
                    kill(c.pid, stop_signal);
                c.stop_passed = true;
                c.r.interrupted = true;
            } else if (!c.exited && (late || stop_signal != 0)) {
                c.r.timed_out = late;
                c.r.interrupted = stop_signal != 0;
                kill(c.pid, SIGKILL);
                std::lock_guard<std::mutex> g2(impl_->host.lock);
                waitpid(c.pid, &c.wstatus, 0);
                if (impl_->host.child == c.pid)
                    impl_->host.child = impl_->host.signal_waiting = 0;
                c.exited = true;
            }
        }
    }
    impl_->tell_bus = nullptr;
    std::vector<Run> runs;
    for (Child &c : children) {
        finish(c);
        runs.push_back(c.r);
    }
    return runs;
}

}  // namespace e2e
