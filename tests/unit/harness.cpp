// Test fixtures and helpers over the simulated device.
#include "harness.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <csignal>

#include "device/stop.h"
#include "device/usb_connection.h"
#include "hold/port_lock.h"
#include "process/stop_signals.h"
#include "tool_texts.h"

namespace harness {

// Text left in the stdio buffer from before the call would otherwise land in the capture, so the
// buffer is flushed before the redirection starts. The second flush pushes out what fn printed
// before the capture is read back.
std::string captured(const std::function<void()> &fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

namespace {

// The status signal and the vendor write are recognised by request type first; the remaining
// branches look at the request code alone, so the order of the tests matters. What matches nothing
// becomes "?", so unexpected traffic still shows up in a trace comparison.
std::string token(const sim::Event &e)
{
    std::string t;
    if (e.kind == sim::Event::pause)
        return t.append("~").append(std::to_string(e.pause_ms));
    if (e.request_type == sim::standard_out && e.request == sim::SET_FEATURE)
        t = "feat";
    else if (e.request_type == sim::vendor_out)
        t = "boot";
    else if (e.request == sim::GET_LEN)
        t = "len";
    else if (e.request == sim::SET_CUR)
        t = "cmd";
    else if (e.request == sim::GET_CUR)
        t = "poll";
    else
        t = "?";
    // A failed transfer returns here, before the status suffix: a failed poll reads "poll!" and
    // its data is not looked at.
    if (e.result < 0)
        return t.append("!");
    // The length test guards data[0]: a poll that succeeded with zero bytes stays a plain "poll".
    if (t == "poll" && e.result >= 1)
        t += e.data[0] == wire::status_done ? ":V" : e.data[0] == wire::status_busy ? ":U" : ":?";
    return t;
}

}  // namespace

std::string trace()
{
    std::string out;
    for (const auto &e : sim::model().log)
        out.append(out.empty() ? "" : " ").append(token(e));
    return out;
}

// The events are copied out of the model's log, so the result stays usable after a later
// sim::reset().
std::vector<sim::Event> transfers()
{
    std::vector<sim::Event> out;
    for (const auto &e : sim::model().log) {
        if (e.kind == sim::Event::transfer)
            out.push_back(e);
    }
    return out;
}

std::vector<uint32_t> pauses()
{
    std::vector<uint32_t> out;
    for (const auto &e : sim::model().log) {
        if (e.kind == sim::Event::pause)
            out.push_back(e.pause_ms);
    }
    return out;
}

// The sum is 64 bits wide, so adding up many 32-bit pauses does not wrap.
uint64_t paused_ms()
{
    uint64_t sum = 0;
    for (uint32_t ms : pauses())
        sum += ms;
    return sum;
}

std::string port_text(const usb_port &p)
{
    char text[port_text_bytes];
    format_port(p, text);
    return text;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    // Just enough for a space, two digits and the terminating NUL.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}

std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

std::vector<std::string> command_headers()
{
    std::vector<std::string> out;
    for (const auto &e : transfers()) {
        if (sim::is_command_send(e) && e.result >= 0)
            out.push_back(hex(e.data.data(), wire::cmd_header_bytes));
    }
    return out;
}

namespace {

// Reads the packet without a length check, so callers must pass at least a whole command header.
// Address and length are big-endian: address bytes 00 00 70 00 and length bytes 01 00 in a read
// command give "read 00007000+256".
std::string command_entry(const std::vector<uint8_t> &pkt)
{
    char b[64];
    uint32_t addr = wire::load_be32(pkt.data() + wire::cmd_addr_offset);
    unsigned len = wire::load_be16(pkt.data() + wire::cmd_length_offset);
    switch (sim::decode(pkt.data())) {
    case sim::Cmd::init_qr: return "init_qr";
    // An init command carries its value in the lowest byte of the address field, which is the last
    // of the four because the field is big-endian.
    case sim::Cmd::init: snprintf(b, sizeof b, "init %02X", pkt[wire::cmd_addr_offset + 3]); return b;
    case sim::Cmd::read: snprintf(b, sizeof b, "read %08X+%u", addr, len); return b;
    case sim::Cmd::program: snprintf(b, sizeof b, "program %08X+%u", addr, len); return b;
    case sim::Cmd::sector_erase: snprintf(b, sizeof b, "erase %08X", addr); return b;
    case sim::Cmd::chip_erase: return "chip_erase";
    // An unknown command is listed with its header bytes instead of being dropped, so a comparison
    // with an expected list fails and shows what was sent.
    default: return "unknown " + hex(pkt.data(), wire::cmd_header_bytes);
    }
}

bool is_status_signal(const sim::Event &e)
{
    return e.request_type == sim::standard_out && e.request == sim::SET_FEATURE;
}

std::string status_entry(const sim::Event &e)
{
    char b[32];
    snprintf(b, sizeof b, "feat %04X", e.index);
    return b;
}

}  // namespace

std::vector<std::string> sequence()
{
    std::vector<std::string> out;
    for (const auto &e : transfers()) {
        // A status signal is listed whatever its result, while a command below counts only if its
        // transfer succeeded.
        if (is_status_signal(e)) {
            out.push_back(status_entry(e));
        } else if (sim::is_command_send(e) && e.result >= 0) {
            out.push_back(command_entry(e.data));
        }
    }
    return out;
}

// Tells retries from new commands by the length queries around a send: the first opens the send
// phase, the second closes it. For "len cmd! cmd len poll:V" the command is listed once, at its
// first try. If both sends had failed it would still be listed here, but not by sequence().
std::vector<std::string> attempts()
{
    std::vector<std::string> out;
    bool in_send = false;  // between the two length queries of an exchange
    bool sent = false;
    for (const auto &e : transfers()) {
        if (is_status_signal(e)) {
            out.push_back(status_entry(e));
        } else if (sim::is_length_query(e)) {
            // Clearing sent at both ends of the phase lets the next exchange list its command
            // again, even one identical to the last.
            in_send = !in_send;
            sent = false;
        } else if (sim::is_command_send(e) && !(in_send && sent)) {
            // Outside a send phase nothing is treated as a retry, so each such command gets its
            // own entry.
            out.push_back(command_entry(e.data));
            sent = true;
        }
    }
    return out;
}

// The left operand is taken by value and extended, so the caller's list is unchanged and sums can
// be chained.
Seq operator+(Seq a, const Seq &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Each request starts where the previous answer ended, not where the previous request did. With
// len 300 and answer 100 from address 0 the list is 00000000+256, 00000064+200, 000000C8+100. A
// len of 0 still gives one read of 0 bytes, and answer must be above 0 or the loop would not end
// for a nonzero len.
Seq reads(uint32_t addr, uint32_t len, uint32_t answer)
{
    using wire::chunk_bytes;
    Seq s;
    uint32_t done = 0;
    do {
        uint32_t ask = std::min(len - done, chunk_bytes);
        s.push_back("read " + hex8(addr + done) + "+" + std::to_string(ask));
        done += std::min(ask, answer);
    } while (done < len);
    return s;
}

// The last chunk takes the remainder: 1000 bytes give three chunks of 256 and one of 232. Unlike
// reads(), a len of 0 gives an empty list.
Seq programs(uint32_t addr, uint32_t len)
{
    using wire::chunk_bytes;
    Seq s;
    for (uint32_t done = 0; done < len; done += chunk_bytes)
        s.push_back("program " + hex8(addr + done) + "+" + std::to_string(std::min(chunk_bytes, len - done)));
    return s;
}

Seq payload_programs(uint32_t addr, uint32_t len)
{
    using wire::sector_bytes;
    // A payload that starts elsewhere, or fits in one sector, goes out in plain ascending order.
    // Otherwise, with 4096-byte sectors, 29672 bytes become 100 chunks from 00001000 followed by
    // the 16 chunks of sector 0.
    if (addr != 0 || len <= sector_bytes)
        return programs(addr, len);
    return programs(sector_bytes, len - sector_bytes) + programs(0, sector_bytes);
}

Seq first(const Seq &s, size_t n)
{
    // Without the min, an n beyond the list's size would form an iterator past its end.
    return Seq(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.size())));
}

Seq erases(uint32_t addr, uint32_t sectors)
{
    using wire::sector_bytes;
    Seq s;
    for (uint32_t i = 0; i < sectors; i++)
        s.push_back("erase " + hex8(addr + i * sector_bytes));
    return s;
}

std::vector<nlohmann::ordered_json> records(const std::string &path)
{
    std::vector<nlohmann::ordered_json> out;
    std::ifstream f(path, std::ios::binary);
    for (std::string line; std::getline(f, line);) {
        // With exceptions turned off, a malformed line parses to a discarded value, which is not
        // an object and so ends in the failure below. A blank line fails the same way; a file that
        // cannot be opened just gives no records.
        auto rec = nlohmann::ordered_json::parse(line, nullptr, false);
        if (rec.is_object())
            out.push_back(std::move(rec));
        else
            ADD_FAILURE() << "not a JSON object: " << line;
    }
    return out;
}

nlohmann::ordered_json take_record(const std::string &path)
{
    std::vector<nlohmann::ordered_json> recs = records(path);
    std::filesystem::remove(path);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The file is already gone by now, so a wrong count does not spill over into the next run.
    EXPECT_EQ(recs.size(), 1u) << "records in " << path;
    return recs.empty() ? nlohmann::ordered_json() : recs.back();
}

std::string sha256_hex(const std::vector<uint8_t> &bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

std::string last_line(const std::string &out)
{
    // Just one trailing newline is dropped: "a\nb\n" gives "b", while output ending in a blank
    // line gives an empty string.
    std::string s = out.ends_with("\n") ? out.substr(0, out.size() - 1) : out;
    size_t at = s.rfind('\n');
    return at == std::string::npos ? s : s.substr(at + 1);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, not a failure. readdir promises no
    // order, hence the sort afterwards.
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace harness


void SimTest::SetUp()
{
    sim::reset();
    fake_libusb::reset();
    stop_reset();
    stop_signals_reset();
}

void SimTest::TearDown()
{
    // The library checks come before release_port(), so they judge what the test itself left
    // behind.
    EXPECT_EQ(sim::model().misuse, std::vector<std::string>{});
    EXPECT_EQ(fake_libusb::live_contexts(), 0) << "a libusb context was not ended";
    EXPECT_EQ(fake_libusb::open_handles(), 0) << "a device handle was not closed";
    EXPECT_EQ(fake_libusb::lists_outstanding(), 0) << "a device list was not freed";
    release_port();
    EXPECT_EQ(flash_usb_devh, nullptr);
    for (const auto &d : sim::model().devices)
        EXPECT_EQ(d.protocol_errors, std::vector<std::string>{});
    // The tool's stop handlers stay installed after a run in process; the
    // test binary itself must still die of Ctrl-C.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    stop_reset();
    stop_signals_reset();
}

void ToolTest::SetUp()
{
    SimTest::SetUp();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zimflash-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Searchable by anyone, so that a test can run the tool unprivileged.
    chmod(dir.c_str(), 0755);
}

void ToolTest::TearDown()
{
    std::filesystem::remove_all(dir);
    // The record file may lie in /dev/shm, outside the scratch folder, so removing the folder is
    // not enough.
    std::filesystem::remove(record_path());
    // Hooks are process-wide and may capture a test's locals by reference, so they must not
    // outlive the test.
    file_hooks::after_read = nullptr;
    file_hooks::after_write = nullptr;
    file_hooks::after_fsync = nullptr;
    pause_hooks::on_pause = nullptr;
    clock_hooks::on_read = nullptr;
    sysfs_dir_hooks::dir.clear();
    SimTest::TearDown();
}

std::string ToolTest::write_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        // An empty image still creates a file, of length zero; only the write is skipped.
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

void ToolTest::next_world(uint16_t pid, std::vector<uint8_t> flash)
{
    // Must come before the resets, which would wipe the evidence of misuse in the old world.
    expect_sound();
    sim::reset();
    fake_libusb::reset();
    stop_reset();
    sim::attach(pid).flash = std::move(flash);
}

std::string ToolTest::record_path()
{
    // The process id keeps test processes running side by side out of each other's records.
    std::string name = "zimflash-records." + std::to_string(getpid()) + ".jsonl";
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" + name : dir + "/" + name;
}

void ToolTest::expect_sound()
{
    EXPECT_EQ(sim::model().misuse, std::vector<std::string>{});
    EXPECT_EQ(fake_libusb::live_contexts(), 0);
    EXPECT_EQ(fake_libusb::open_handles(), 0);
    for (const auto &d : sim::model().devices)
        EXPECT_EQ(d.protocol_errors, std::vector<std::string>{});
}

ToolTest::Run ToolTest::run(const std::vector<std::string> &args)
{
    std::vector<std::string> words{"zimflash"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, which must not be changed or resized until
    // the tool has returned. The closing null is not counted in argc, as for a real main.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int ret = 0;
    std::string out = harness::captured([&] { ret = zimflash_main(static_cast<int>(words.size()), argv.data()); });
    // What the tool's exit would do: the kernel drops its lock.
    release_port();
    // Ended by a signal: what a shell reports for a process killed by it.
    if (int sig = sim::model().died_of_signal)
        ret = 128 + sig;
    // Only the low byte of an exit status reaches a shell: -1 becomes 255, and an end by SIGINT
    // (2) becomes 130.
    return {ret & 0xFF, out, fake_libusb::printed_at_signal()};
}

testing::AssertionResult ToolTest::only_line_after_signal(const Run &r, const char *line)
{
    // A negative position means no signal arrived; it is tested before the cast, which would turn
    // it into a huge size.
    if (r.printed_at_signal < 0 || static_cast<size_t>(r.printed_at_signal) > r.out.size())
        return testing::AssertionFailure() << "no signal came";
    std::string before = r.out.substr(0, static_cast<size_t>(r.printed_at_signal));
    std::string after = r.out.substr(before.size());
    // The expected text depends on what was printed before the signal, since the line has to stand
    // on a line of its own.
    std::string want = texts::after_stop(before, line);
    if (after == want)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "after the signal came\n  " << testing::PrintToString(after)
                                       << "\ninstead of\n  " << testing::PrintToString(want) << "\nafter\n  "
                                       << testing::PrintToString(before.substr(before.size() > 120 ? before.size() - 120 : 0));
}

void LinkTest::SetUp()
{
    SimTest::SetUp();
    sim::attach(sim::flash_pid);
    // The device has to be attached before the open, which looks for it by these ids.
    ASSERT_EQ(flash_open(sim::vendor_id, sim::flash_pid), 0);
}

void LinkTest::TearDown()
{
    // Closing comes first because the base class expects no open handle and a null flash_usb_devh.
    flash_close();
    SimTest::TearDown();
}
