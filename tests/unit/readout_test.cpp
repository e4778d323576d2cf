// --verify and --read from main: what the device is asked (reads only, never a
// program, an erase or status signal 2), the verdict line, the file a read-out
// leaves, and every way either mode fails.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/stop.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;
using harness::Seq;
using harness::operator+;
using harness::reads;

constexpr uint32_t flash_part_offset = 0x32000;
constexpr uint32_t read_out_bytes = 0x32000;  // flash 0x00000-0x31FFF

const std::string init = texts::init;
const std::string replug = texts::replug;
// Status signal 1 and the init sequence, then reads.
const Seq prologue = {"feat 0000", "init_qr", "init 00", "init 1C"};

// 1000 and 4224 bytes of flash part: chunks of 256, the last 232 or 128.
const std::string progress_1000 = "\rread addr [25%]\rread addr [51%]\rread addr [76%]\rread addr [100%]\n";
const std::string progress_4224 =
    "\rread addr [6%]\rread addr [12%]\rread addr [18%]\rread addr [24%]\rread addr [30%]\rread addr [36%]"
    "\rread addr [42%]\rread addr [48%]\rread addr [54%]\rread addr [60%]\rread addr [66%]\rread addr [72%]"
    "\rread addr [78%]\rread addr [84%]\rread addr [90%]\rread addr [96%]\rread addr [100%]\n";

class Readout : public ToolTest {
protected:
    sim::Device &dev() { return sim::model().devices[0]; }
    std::vector<uint8_t> flash(uint32_t from, uint32_t len)
    {
        return std::vector<uint8_t>(dev().flash.begin() + from, dev().flash.begin() + from + len);
    }
    // The flash holds what a whole-image update of img leaves.
    void seed(const std::vector<uint8_t> &img)
    {
        auto part = images::flash_part(img);
        std::copy(part.begin(), part.end(), dev().flash.begin());
    }
    std::vector<std::string> files(const std::string &in)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(in))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<uint8_t> contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    // The command line with $I as the image (written as fw.bin) and $F as
    // out.bin, a file that does not exist yet.
    std::vector<std::string> with_files(const std::vector<std::string> &words, const std::vector<uint8_t> &img)
    {
        std::string image = write_file("fw.bin", img), file = dir + "/out.bin";
        std::vector<std::string> args;
        for (const auto &w : words)
            args.push_back(w == "$I" ? image : w == "$F" ? file : w);
        return args;
    }
    // Whatever happened, nothing was written to the device, and no status
    // signal 2 told it that an update had succeeded.
    static void expect_read_only()
    {
        for (const std::string &a : harness::attempts()) {
            EXPECT_FALSE(a.starts_with("program") || a.starts_with("erase") || a == "chip_erase" || a == "feat 0100")
                << a;
        }
        for (const auto &d : sim::model().devices)
            EXPECT_EQ(d.program_conflicts, 0u);
    }
};

// ---- --verify ----

struct IdentityCase {
    const char *name;
    uint16_t pid;
    uint16_t returns_as = sim::flash_pid;  // after a boot download
};

class VerifyFrom : public Readout, public testing::WithParamInterface<IdentityCase> {};

// The update's way to the flash, boot download included; a fallback device is
// not erased on it, so its sector 0 is there to be compared and stays.
TEST_P(VerifyFrom, EveryIdentityReachesTheFlashAndMatches)
{
    const IdentityCase &c = GetParam();
    sim::Device &d = sim::attach(c.pid);
    d.returns_as = c.returns_as;
    auto img = images::merged(flash_part_offset + 1000);
    seed(img);
    auto before = dev().flash;
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + progress_1000 + "verify successful, flash 0x00000-0x003E7 holds the image\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::sequence(), prologue + reads(0, 1000));
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    if (c.pid == sim::boot_pid) {
        EXPECT_EQ(dev().boot_bytes_written, 76640u);
        EXPECT_TRUE(dev().started);
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + 76640, dev().boot_mem.begin()));
        std::string boot;
        for (int i = 0; i < 155; i++)
            boot += "boot ";
        EXPECT_TRUE(harness::trace().starts_with(boot + "~1000 feat")) << harness::trace().substr(0, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyFrom,
                         testing::Values(IdentityCase{"flash", sim::flash_pid},
                                         IdentityCase{"fallback", sim::fallback_pid},
                                         IdentityCase{"boot_then_flash", sim::boot_pid},
                                         IdentityCase{"boot_then_fallback", sim::boot_pid, sim::fallback_pid}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DiffCase {
    const char *name;
    uint16_t pid;
    std::vector<uint32_t> changed;  // flash addresses whose bytes differ from the image's
    std::string verdict;
    int status = 255;
};

class VerifyDiffers : public Readout, public testing::WithParamInterface<DiffCase> {};

TEST_P(VerifyDiffers, NamesTheFirstAddressAndTheCount)
{
    const DiffCase &c = GetParam();
    sim::attach(c.pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    for (uint32_t addr : c.changed)
        dev().flash[addr] ^= 0x5A;
    auto before = dev().flash;
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + progress_4224 + c.verdict);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(harness::sequence(), prologue + reads(0, 0x1080));
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
}

const std::string differs = "verify err, flash differs from the image at ";

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDiffers,
    testing::Values(
        DiffCase{"first_byte", sim::flash_pid, {0x0000}, differs + "0x00000: 1 of 4224 bytes differ\n"},
        // The trailer is part of what the whole-image path writes.
        DiffCase{"last_byte", sim::flash_pid, {0x107F}, differs + "0x0107F: 1 of 4224 bytes differ\n"},
        DiffCase{"sector_0_only", sim::flash_pid, {0x0001, 0x0800, 0x0FFF},
                 differs + "0x00001: 3 of 4224 bytes differ\n"},
        DiffCase{"sector_0_only_on_fallback", sim::fallback_pid, {0x0FFF},
                 differs + "0x00FFF: 1 of 4224 bytes differ\n"},
        DiffCase{"past_sector_0", sim::flash_pid, {0x1000, 0x1040}, differs + "0x01000: 2 of 4224 bytes differ\n"},
        // What lies past the region is not the image's business.
        DiffCase{"after_the_region", sim::flash_pid, {0x1080, 0x7000},
                 "verify successful, flash 0x00000-0x0107F holds the image\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Readout, VerifyOfBlankFlashCountsEveryImageByteThatIsNotBlank)
{
    sim::attach(sim::flash_pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    auto part = images::flash_part(img);
    auto first = std::find_if(part.begin(), part.end(), [](uint8_t b) { return b != 0xFF; });
    auto count = std::count_if(part.begin(), part.end(), [](uint8_t b) { return b != 0xFF; });
    ASSERT_GT(count, 4000);
    char verdict[128];
    snprintf(verdict, sizeof verdict, "verify err, flash differs from the image at 0x%05X: %u of 4224 bytes differ\n",
             static_cast<unsigned>(first - part.begin()), static_cast<unsigned>(count));
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + progress_4224 + verdict);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(flash(0, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
    expect_read_only();
}

struct VerifyFailCase {
    const char *name;
    uint16_t pid;
    sim::Fault fault;
    std::string output;  // after "init device ...\n"
    Seq sequence;        // what the device took after the prologue
};

class VerifyFails : public Readout, public testing::WithParamInterface<VerifyFailCase> {};

TEST_P(VerifyFails, ReadFailingMidWayIs255AndWritesNothing)
{
    const VerifyFailCase &c = GetParam();
    sim::attach(c.pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    auto before = dev().flash;
    sim::inject(c.fault);
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + c.output);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::sequence(), prologue + c.sequence);
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    for (const auto &f : sim::model().faults)
        EXPECT_GT(f.fired, 0) << "the fault never fired";
}

using sim::Cmd;
using sim::FaultKind;

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFails,
    testing::Values(
        VerifyFailCase{"gone_at_the_first_read", sim::flash_pid, {FaultKind::device_gone, Cmd::read, sim::forever, 1},
                       "\rread addr [6%]flash read err\n", {}},
        VerifyFailCase{"gone_at_the_ninth_read", sim::fallback_pid,
                       {FaultKind::device_gone, Cmd::read, sim::forever, 9},
                       "\rread addr [6%]\rread addr [12%]\rread addr [18%]\rread addr [24%]\rread addr [30%]"
                       "\rread addr [36%]\rread addr [42%]\rread addr [48%]\rread addr [54%]flash read err\n",
                       reads(0, 8 * 256)},
        // A device that stays on the bus but never finishes the last read.
        VerifyFailCase{"busy_at_the_last_read", sim::flash_pid, {FaultKind::busy, Cmd::read, sim::forever, 17},
                       progress_4224.substr(0, progress_4224.size() - 1) + "flash read err\n", reads(0, 0x1080)}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadImageCase {
    const char *name;
    std::vector<uint8_t> image;  // empty with missing: no file at all
    std::string output;          // $F stands for the image's path
    bool missing = false;
};

class VerifyRefuses : public Readout, public testing::WithParamInterface<BadImageCase> {};

// Checked as for an update, before any USB: a boot device is sent nothing, a
// fallback device keeps its sector 0.
TEST_P(VerifyRefuses, BadImageBeforeAnyUsb)
{
    const BadImageCase &c = GetParam();
    sim::attach(sim::boot_pid);
    sim::attach(sim::fallback_pid);
    std::string path = c.missing ? dir + "/none.bin" : write_file("fw.bin", c.image);
    std::string want = c.output;
    for (size_t at; (at = want.find("$F")) != std::string::npos;)
        want.replace(at, 2, path);
    Run r = run({"--verify", path});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

std::vector<uint8_t> bad_trailer()
{
    auto img = images::merged(flash_part_offset + 1000);
    img.back() ^= 1;
    return img;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRefuses,
    testing::Values(BadImageCase{"missing", {}, "File $F does not exist\n", true},
                    BadImageCase{"bad_trailer", bad_trailer(), "$F file is not correct!!!\n"},
                    BadImageCase{"empty", {}, "$F file is not correct!!!\n"},
                    BadImageCase{"too_long", images::merged(409601), "Firm bin file read err\n"},
                    BadImageCase{"no_flash_part", images::merged(flash_part_offset),
                                 "$F has no firmware past offset 0x32000 to verify !!!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Readout, VerifyWithoutADeviceSaysReplug)
{
    Run r = run({"--verify", write_file("fw.bin", images::merged(flash_part_offset + 1000))});
    EXPECT_EQ(r.out, replug);
    EXPECT_EQ(r.status, 255);
}

// ---- --read ----

class ReadFrom : public Readout, public testing::WithParamInterface<IdentityCase> {};

TEST_P(ReadFrom, FileHoldsTheFlashByteForByte)
{
    sim::attach(GetParam().pid);
    auto noise = images::pattern(0x40000, 7);
    std::copy(noise.begin(), noise.end(), dev().flash.begin());
    auto before = dev().flash;
    std::string path = dir + "/backup.bin";
    Run r = run({"--read", path});
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_TRUE(r.out.starts_with(init + "\rread addr [0%]\r")) << r.out.substr(0, 80);
    EXPECT_TRUE(r.out.ends_with("\rread addr [99%]\rread addr [100%]\n"
                                "read successful, flash 0x00000-0x31FFF saved to " + path + "\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 800);
    EXPECT_TRUE(contents(path) == flash(0, read_out_bytes)) << "the file is not the flash";
    EXPECT_EQ(files(dir), std::vector<std::string>{"backup.bin"});
    EXPECT_EQ(harness::sequence(), prologue + reads(0, read_out_bytes));
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFrom,
                         testing::Values(IdentityCase{"flash", sim::flash_pid},
                                         IdentityCase{"fallback", sim::fallback_pid}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ReadRefusalCase {
    const char *name;
    std::string path;          // under the scratch folder
    std::string line;          // $P stands for the full path
    std::string existing = "";  // made before the run: "file" or "link"
};

class ReadRefuses : public Readout, public testing::WithParamInterface<ReadRefusalCase> {};

TEST_P(ReadRefuses, BeforeAnyUsbAndLeavesTheFolderAsItWas)
{
    const ReadRefusalCase &c = GetParam();
    sim::attach(sim::flash_pid);
    std::string path = c.path.empty() ? "" : dir + "/" + c.path;
    if (c.existing == "file")
        write_file(c.path, {'k', 'e', 'e', 'p'});
    if (c.existing == "link") {
        ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
    }
    auto before = files(dir);
    std::string want = c.line;
    if (size_t at = want.find("$P"); at != std::string::npos)
        want.replace(at, 2, path);
    Run r = run({"--read", path});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(files(dir), before);
    if (c.existing == "file") {
        EXPECT_EQ(contents(path), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRefuses,
    testing::Values(
        ReadRefusalCase{"file_there", "old.bin", "File $P already exists, the read-out never overwrites a file !!!\n",
                        "file"},
        // A link to nowhere is not followed: the file it would make is not ours to make.
        ReadRefusalCase{"dangling_link", "link.bin",
                        "File $P already exists, the read-out never overwrites a file !!!\n", "link"},
        ReadRefusalCase{"missing_folder", "no/such/dir/out.bin",
                        "File  $P create faild, No such file or directory !!!\n"},
        ReadRefusalCase{"empty_name", "", "File   create faild, No such file or directory !!!\n"},
        ReadRefusalCase{"name_too_long", std::string(255, 'n'), "File  $P create faild, File name too long !!!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A small tmpfs: the room for the whole read is taken before the device is
// touched, so a full file system costs no minute of reading.
TEST_F(Readout, ReadToAFullFileSystemIsRefusedBeforeAnyUsb)
{
    std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    sim::attach(sim::flash_pid);
    std::string path = small + "/out.bin";
    Run r = run({"--read", path});
    std::vector<std::string> left = files(small);
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(r.out, "File  " + path + " has no room for 204800 bytes, No space left on device !!!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(left, std::vector<std::string>{});
}

struct ReadFailCase {
    const char *name;
    std::vector<sim::Fault> faults;
    // Set up after the fault; the full path of FILE is given.
    std::function<void(const std::string &path)> hooks;
    std::string tail;  // the end of the output; $P stands for the path
    bool someone_elses_file = false;  // FILE appeared during the run and stays
};

class ReadFails : public Readout, public testing::WithParamInterface<ReadFailCase> {};

TEST_P(ReadFails, LeavesNoFileAndExits255)
{
    const ReadFailCase &c = GetParam();
    sim::attach(sim::flash_pid);
    for (const auto &f : c.faults)
        sim::inject(f);
    std::string path = dir + "/out.bin";
    if (c.hooks)
        c.hooks(path);
    Run r = run({"--read", path});
    file_hooks::after_write = nullptr;
    file_hooks::after_fsync = nullptr;
    std::string tail = c.tail;
    if (size_t at = tail.find("$P"); at != std::string::npos)
        tail.replace(at, 2, path);
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + (tail.front() == '\r' ? 0 : 1)) << "one line";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(files(dir), c.someone_elses_file ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
    if (c.someone_elses_file) {
        EXPECT_EQ(contents(path), (std::vector<uint8_t>{'t', 'h', 'e', 'i', 'r', 's'}));
    }
    expect_read_only();
}

// Fails the tool's first write to any file but standard output.
std::function<void(const std::string &)> failing_write(ssize_t result, int err)
{
    return [=](const std::string &) {
        file_hooks::after_write = [=](int fd, ssize_t r) {
            if (fd <= STDERR_FILENO)
                return r;
            errno = err;
            return result;
        };
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFails,
    testing::Values(
        ReadFailCase{"device_stops_answering", {{FaultKind::device_gone, Cmd::read, sim::forever, 400}}, nullptr,
                     "\rread addr [49%]\rread addr [50%]flash read err\n"},
        ReadFailCase{"device_stays_busy", {{FaultKind::busy, Cmd::read, sim::forever, 800}}, nullptr,
                     "\rread addr [100%]flash read err\n"},
        ReadFailCase{"write_fails", {}, failing_write(-1, EIO), "\nFile  $P write faild, Input/output error !!!\n"},
        ReadFailCase{"write_takes_nothing", {}, failing_write(0, 0),
                     "\nFile  $P write faild, No space left on device !!!\n"},
        ReadFailCase{"sync_fails", {},
                     [](const std::string &) {
                         file_hooks::after_fsync = [](int, int) {
                             errno = EIO;
                             return -1;
                         };
                     },
                     "\nFile  $P sync faild, Input/output error !!!\n"},
        // FILE has its name, but the name is not on disk: FILE goes again.
        ReadFailCase{"folder_sync_fails", {},
                     [](const std::string &) {
                         file_hooks::after_fsync = [](int fd, int r) {
                             struct stat st;
                             if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
                                 return r;
                             errno = EIO;
                             return -1;
                         };
                     },
                     "\nFile  $P sync faild, Input/output error !!!\n"},
        // Someone made FILE while the device was read: it is theirs and stays.
        ReadFailCase{"file_appears_meanwhile", {},
                     [](const std::string &path) {
                         file_hooks::after_write = [path](int fd, ssize_t r) {
                             if (fd > STDERR_FILENO && access(path.c_str(), F_OK) != 0) {
                                 std::ofstream(path) << "theirs";
                             }
                             return r;
                         };
                     },
                     "\nFile $P already exists, the read-out never overwrites a file !!!\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

struct FolderCase {
    const char *name;
    bool relative;  // FILE named from within its folder
};

class ReadSyncsTheFolder : public Readout, public testing::WithParamInterface<FolderCase> {};

// Once FILE has its name the folder that holds it is synced, so that FILE
// survives a power loss that follows the tool's exit 0.
TEST_P(ReadSyncsTheFolder, AfterTheRename)
{
    sim::attach(sim::flash_pid);
    std::string path = dir + "/out.bin";
    struct stat folder;
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    std::vector<std::string> syncs;
    file_hooks::after_fsync = [&](int fd, int r) {
        struct stat st;
        fstat(fd, &st);
        bool named = access(path.c_str(), F_OK) == 0;
        bool ours = S_ISDIR(st.st_mode) && st.st_ino == folder.st_ino && st.st_dev == folder.st_dev;
        syncs.push_back(std::string(S_ISREG(st.st_mode) ? "file" : ours ? "FILE's folder" : "another folder") +
                        (named ? " with FILE named" : ""));
        return r;
    };
    std::string cwd = std::filesystem::current_path();
    if (GetParam().relative)
        std::filesystem::current_path(dir);
    Run r = run({"--read", GetParam().relative ? "out.bin" : path});
    std::filesystem::current_path(cwd);
    file_hooks::after_fsync = nullptr;
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0);
    EXPECT_EQ(syncs, (std::vector<std::string>{"file", "FILE's folder with FILE named"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSyncsTheFolder,
                         testing::Values(FolderCase{"absolute", false}, FolderCase{"relative", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Readout, ReadFromABootDeviceAsksForAStartFirst)
{
    sim::attach(sim::boot_pid);
    Run r = run({"--read", dir + "/out.bin"});
    EXPECT_EQ(r.out,
              "The device is in boot identity 05a9:0580: start it with an update or --verify first, then read !!!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::transfers().size(), 0u);
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

TEST_F(Readout, ReadWithoutADeviceSaysReplug)
{
    Run r = run({"--read", dir + "/out.bin"});
    EXPECT_EQ(r.out, replug);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

// ---- --port and --wait ----

struct StationCase {
    const char *name;
    std::vector<uint16_t> attached;  // the nth at port 1-n
    std::vector<std::string> args;   // $I: the image, $F: a new file
    size_t used;                     // the device that is read
    std::string before = "";         // printed before "init device ..."
    uint64_t appears_at_ms = 0;      // of the device used
};

class ReadoutAtStation : public Readout, public testing::WithParamInterface<StationCase> {};

// Only the device chosen, or the one that took the boot program, is read; the
// others see no command at all.
TEST_P(ReadoutAtStation, ReadsOnlyTheDeviceItWasGiven)
{
    const StationCase &c = GetParam();
    auto img = images::merged(flash_part_offset + 1000);
    auto part = images::flash_part(img);
    for (uint16_t pid : c.attached) {
        sim::Device &d = sim::attach(pid);
        std::copy(part.begin(), part.end(), d.flash.begin());
    }
    sim::model().devices[c.used].appears_at_ms = c.appears_at_ms;
    Run r = run(with_files(c.args, img));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.before + init)) << r.out.substr(0, 200);
    for (size_t i = 0; i < sim::model().devices.size(); i++) {
        const sim::Device &d = sim::model().devices[i];
        EXPECT_EQ(d.commands.empty(), i != c.used) << "device " << i;
    }
    expect_read_only();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutAtStation,
    testing::Values(
        StationCase{"verify_at_a_port",
                    {sim::flash_pid, sim::flash_pid, sim::flash_pid},
                    {"--port", "1-2", "--verify", "$I"},
                    1},
        StationCase{"read_at_a_port", {sim::fallback_pid, sim::flash_pid}, {"--port", "1-1", "--read", "$F"}, 0},
        // The boot device comes back at its own port; a flash device elsewhere is not the one verified.
        StationCase{"verify_follows_the_boot_download", {sim::flash_pid, sim::boot_pid}, {"--verify", "$I"}, 1},
        StationCase{"read_waits_for_a_late_device", {sim::flash_pid}, {"--wait", "5", "--read", "$F"}, 0,
                    "Waiting up to 5 s for a device ...\n", 2000},
        StationCase{"verify_waits_at_a_port",
                    {sim::flash_pid, sim::flash_pid},
                    {"--wait=3", "--port", "1-2", "--verify", "$I"},
                    1,
                    "Waiting up to 3 s for a device at 1-2 ...\n",
                    2500}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a stop by signal ----

struct StopCase {
    const char *name;
    uint16_t pid;
    std::vector<std::string> args;  // $I: the image, $F: a new file
    int transfer;                   // the signal comes during this one; 0: during the first pause
    int sig;
    const char *line;
};

class ReadoutStops : public Readout, public testing::WithParamInterface<StopCase> {};

// The exchange under way finishes, nothing follows it, the tool says so in
// its one line and ends by the signal; a read-out leaves neither FILE nor its
// temporary file.
TEST_P(ReadoutStops, EndsByTheSignalHavingWrittenNothing)
{
    const StopCase &c = GetParam();
    sim::attach(c.pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    auto before = dev().flash;
    if (c.transfer > 0) {
        sim::inject({.kind = FaultKind::signal_at, .value = c.transfer, .signo = c.sig});
    } else {
        dev().appears_at_ms = 2000;
        pause_hooks::on_pause = [&c](uint32_t) { fake_libusb::deliver(c.sig); };
    }
    Run r = run(with_files(c.args, img));
    pause_hooks::on_pause = nullptr;
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_TRUE(only_line_after_signal(r, c.line));
    EXPECT_EQ(files(dir), std::vector<std::string>{"fw.bin"});
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    EXPECT_FALSE(dev().started) << "a boot program cut short was started";
    // Nothing went out after the exchange the signal came in.
    if (c.transfer > 0) {
        EXPECT_LE(harness::transfers().size(), static_cast<size_t>(c.transfer) + 4);
    }
}

using texts::read_interrupted;
using texts::verify_interrupted;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutStops,
    testing::Values(
        // A boot program cut short is never started: the device stays in boot identity.
        StopCase{"verify_during_the_boot_download", sim::boot_pid, {"--verify", "$I"}, 50, SIGINT, verify_interrupted},
        StopCase{"verify_during_the_reads", sim::flash_pid, {"--verify", "$I"}, 40, SIGTERM, verify_interrupted},
        StopCase{"read_during_the_reads", sim::fallback_pid, {"--read", "$F"}, 300, SIGHUP, read_interrupted},
        StopCase{"read_during_the_wait", sim::flash_pid, {"--wait", "5", "--read", "$F"}, 0, SIGINT, read_interrupted}),
    [](const auto &info) { return std::string(info.param.name); });

struct KillCase {
    const char *name;
    uint32_t halves;  // the signals come at transfer 1 + (n - 1) x halves / 2 of a read-out of n
    int first, second;
};

class ReadoutKilled : public Readout, public testing::WithParamInterface<KillCase> {};

// Two signals at once: the second ends the tool there and then, in the middle
// of its exchange, but removes the temporary file on its way out.
TEST_P(ReadoutKilled, ByASecondSignalLeavesNoFile)
{
    const KillCase &c = GetParam();
    sim::attach(sim::flash_pid);
    std::string path = dir + "/out.bin";
    ASSERT_EQ(run({"--read", path}).status, 0);
    const uint32_t n = dev().transfers;
    std::filesystem::remove(path);
    sim::reset();
    fake_libusb::reset();
    stop_reset();
    sim::attach(sim::flash_pid);
    int at = static_cast<int>(1 + (n - 1) * c.halves / 2);
    sim::inject({.kind = FaultKind::signal_at, .value = at, .signo = c.first});
    sim::inject({.kind = FaultKind::signal_at, .value = at, .signo = c.second});
    EXPECT_EXIT(run({"--read", path}), testing::KilledBySignal(c.second), "");
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, ReadoutKilled,
                         testing::Values(KillCase{"at_the_start", 0, SIGINT, SIGTERM},
                                         KillCase{"in_the_middle", 1, SIGHUP, SIGHUP},
                                         KillCase{"at_the_end", 2, SIGTERM, SIGINT}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
