// The testbed, the device records that follow the model's devices on and off
// the bus, and the child process running zimflash with its output captured.
#include "umockdev_testbed.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include "sim_device.h"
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

void enter_mock_environment(char **argv)
{
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr)
        return;
    std::string lp = preload_lib;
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
    int next_devnum = 2;
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::string> nodes;  // every node ever attached, as the tool names it
    std::function<void(const std::string &)> tell_bus;
    struct sigaction old_int {}, old_term {};

    ~Impl();
    void sync();
    void plug(int dev, uint16_t pid, uint32_t enumeration);
    void unplug(int dev);
};

// Called often from the run loop: the bus follows the model within a few ms.
void Testbed::Impl::sync()
{
    std::vector<int> out;
    std::vector<Record> in;
    std::vector<std::string> news;
    {
        std::lock_guard<std::mutex> g(host.lock);
        host.tick();
        const auto &devs = sim::model().devices;
        for (size_t i = 0; i < devs.size(); i++) {
            int dev = static_cast<int>(i);
            const sim::Device &d = devs[i];
            bool wanted = d.attached && d.appears_at_ms <= sim::model().now_ms;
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
    if (tell_bus)
        for (const std::string &n : news)
            tell_bus(n);
}

void Testbed::Impl::plug(int dev, uint16_t pid, uint32_t enumeration)
{
    int devnum = next_devnum++;
    char num[4];
    snprintf(num, sizeof num, "%03d", devnum);
    std::string node = std::string("/dev/bus/usb/001/") + num;
    // Same port after a re-enumeration, new address, as on a real hub.
    std::string syspath = "/sys/devices/usb1/1-" + std::to_string(dev + 1);

    auto server = std::make_unique<UrbServer>(host, dev, enumeration);
    GError *err = nullptr;
    // The handler first: the add uevent may have the tool open the node at once.
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), server->handler(), &err))
        fail("attach_ioctl", err);
    servers.push_back(std::move(server));
    nodes.push_back(node);

    std::string hex;
    for (size_t i = 0; i < sizeof descriptors; i++) {
        uint8_t b = descriptors[i];
        if (i == 10)
            b = static_cast<uint8_t>(pid);
        if (i == 11)
            b = static_cast<uint8_t>(pid >> 8);
        hex += hexdigit(b >> 4);
        hex += hexdigit(b);
    }
    // sysfs values end in a newline; "\\n" is the record's escape for one.
    std::string rec = "P: " + syspath.substr(4) + "\n" + "N: bus/usb/001/" + num + "\n" +
                      "E: SUBSYSTEM=usb\n" + "E: DEVTYPE=usb_device\n" + "E: DEVNAME=" + node + "\n" +
                      "E: BUSNUM=001\n" + "E: DEVNUM=" + num + "\n" + "A: busnum=1\\n\n" +
                      "A: devnum=" + std::to_string(devnum) + "\\n\n" + "A: bConfigurationValue=1\\n\n" +
                      "A: speed=480\\n\n" + "H: descriptors=" + hex + "\n";
    if (!umockdev_testbed_add_from_string(testbed, rec.c_str(), &err))
        fail("add_from_string", err);
    on_bus[dev] = Record{dev, enumeration, pid, syspath};
}

void Testbed::Impl::unplug(int dev)
{
    auto it = on_bus.find(dev);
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
    char tmpl[] = "/tmp/zimflash-e2e.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    impl_->dir = tmpl;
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

Run Testbed::run(const std::vector<std::string> &args, const RunOptions &opt)
{
    Run r;
    if (stop_signal != 0) {
        r.interrupted = true;
        return r;
    }
    impl_->tell_bus = opt.on_bus;
    impl_->sync();

    std::vector<std::string> words = opt.wrapper;
    words.push_back(zimflash_binary());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // No reader from the start: the tool's every write to it fails with EPIPE.
    bool out_open = opt.out != Stdout::broken_pipe;
    if (!out_open)
        close(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opt.out == Stdout::full_device)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : opt.closed_fds)
        posix_spawn_file_actions_addclose(&fa, fd);
    // The tool must cope with SIGPIPE as the shell leaves it, whatever the
    // test runner did with its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &sigs);
    sigemptyset(&sigs);
    posix_spawnattr_setsigmask(&attr, &sigs);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The child inherits LD_PRELOAD and the testbed's UMOCKDEV_DIR.
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        if (out_open)
            close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + words[0] + ": " + strerror(rc));
    }
    if (out_open)
        fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> g(impl_->host.lock);
        impl_->host.child = pid;
        if (int sig = impl_->host.signal_waiting) {
            impl_->host.signal_waiting = 0;
            impl_->host.deliver(sig);
        }
    }

    auto started = std::chrono::steady_clock::now();
    auto deadline = started + opt.limit;
    bool out_was_open = out_open, err_open = true, exited = false;
    int wstatus = 0;
    while (!exited || out_open || err_open) {
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // Short, so that a re-enumeration shows on the bus within a few ms.
        poll(fds, 2, exited ? 50 : 2);
        if (out_open)
            out_open = drain(out[0], r.out, opt.on_out);
        if (err_open)
            err_open = drain(err[0], r.err, opt.on_err);
        if (!exited) {
            impl_->sync();
            // Reaped under the lock that signals go out under: a due signal
            // never goes to a pid that is no longer the child's.
            std::unique_lock<std::mutex> g(impl_->host.lock);
            pid_t w = waitpid(pid, &wstatus, WNOHANG);
            exited = w == pid;
            if (exited)
                impl_->host.child = impl_->host.signal_waiting = 0;
            g.unlock();
            bool late = std::chrono::steady_clock::now() > deadline;
            if (!exited && (late || stop_signal != 0)) {
                r.timed_out = late;
                r.interrupted = stop_signal != 0;
                kill(pid, SIGKILL);
                std::lock_guard<std::mutex> g2(impl_->host.lock);
                waitpid(pid, &wstatus, 0);
                impl_->host.child = impl_->host.signal_waiting = 0;
                exited = true;
            }
        }
    }
    impl_->tell_bus = nullptr;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (out_was_open)
        close(out[0]);
    close(err[0]);
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) {
        r.killed_by = WTERMSIG(wstatus);
        r.status = 128 + r.killed_by;
    }
    return r;
}

}  // namespace e2e
