// --read from main: what the device is asked (reads only, never a program, an
// erase or status signal 2), the file a read-out leaves, and every way it fails.
#include "read_only_modes.h"

namespace {

class ReadFrom : public Readout, public testing::WithParamInterface<IdentityCase> {};

// The whole round trip is checked: the flash is filled with noise, read out by the tool, and then
// the file, the folder, the requests and the flash itself are compared with what they should be.
TEST_P(ReadFrom, FileHoldsTheFlashByteForByte)
{
    sim::attach(GetParam().pid);
    // 0x40000 bytes from address 0 get a pattern, so a chunk that is skipped, repeated or
    // misplaced should show up in the file, which blank flash would hide.
    auto noise = images::pattern(0x40000, 7);
    std::copy(noise.begin(), noise.end(), dev().flash.begin());
    auto before = dev().flash;
    std::string path = dir + "/backup.bin";
    Run r = run({"--read", path});
    // The message shows the last 200 characters at most. The size check comes first because size()
    // is unsigned: on a shorter output the subtraction would wrap and substr would throw.
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_TRUE(r.out.starts_with(init + texts::read_at(0) + "\r")) << r.out.substr(0, 80);
    EXPECT_TRUE(r.out.ends_with(texts::steps("read addr", {99, 100}) + "\n" + texts::read_ok(path)));
    // One carriage return per progress step. For the 204800 bytes that the full file system test
    // names, 800 steps come to 256 bytes each.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 800);
    // Compared inside EXPECT_TRUE so that a mismatch prints this short message and not the bytes
    // of both sides.
    EXPECT_TRUE(contents(path) == flash(0, read_out_bytes)) << "the file is not the flash";
    // The listing must hold this one name, so a working file left beside it fails the test as
    // well.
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
    std::string existing = "";  // made before the run: "file", "link", or "part_link" (at the temporary name)
    // $T in line stands for the temporary name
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
    // The temporary name is random; made known here by the getrandom hook
    // (every place 'A'), it is the name someone would plant a link at, to a
    // file of theirs, to have root write through it.
    std::string temp = dir + "/." + c.path + ".AAAAAA";
    if (c.existing == "part_link") {
        write_file("victim", {'k', 'e', 'e', 'p'});
        ASSERT_EQ(symlink((dir + "/victim").c_str(), temp.c_str()), 0);
        file_hooks::after_getrandom = [](void *buf, size_t n) { memset(buf, 0, n); };
    }
    auto before = files(dir);
    std::string want = c.line;
    if (size_t at = want.find("$P"); at != std::string::npos)
        want.replace(at, 2, path);
    if (size_t at = want.find("$T"); at != std::string::npos)
        want.replace(at, 2, temp);
    Run r = run({"--read", path});
    file_hooks::after_getrandom = nullptr;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(files(dir), before);
    if (c.existing == "file") {
        EXPECT_EQ(contents(path), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    }
    if (c.existing == "part_link") {
        EXPECT_EQ(contents(dir + "/victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRefuses,
    testing::Values(
        ReadRefusalCase{"file_there", "old.bin", texts::file_exists("$P"), "file"},
        // A link to nowhere is not followed: the file it would make is not ours to make.
        ReadRefusalCase{"dangling_link", "link.bin", texts::file_exists("$P"), "link"},
        ReadRefusalCase{"link_planted_at_the_temporary_name", "out.bin",
                        texts::file_failed("$T", "create", "File exists"), "part_link"},
        ReadRefusalCase{"missing_folder", "no/such/dir/out.bin",
                        texts::file_failed("$P", "create", "No such file or directory")},
        ReadRefusalCase{"empty_name", "", texts::file_failed("", "create", "No such file or directory")},
        ReadRefusalCase{"name_too_long", std::string(255, 'n'),
                        texts::file_failed("$P", "create", "File name too long")}),
    [](const auto &info) { return std::string(info.param.name); });

// A small tmpfs: the room for the whole read is taken before the device is
// touched, so a full file system costs no minute of reading.
TEST_F(Readout, ReadToAFullFileSystemIsRefusedBeforeAnyUsb)
{
    std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // 64k is 65536 bytes, well short of the 204800 the read needs. Mounting takes privileges, so
    // without them the test is skipped and not failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    sim::attach(sim::flash_pid);
    std::string path = small + "/out.bin";
    Run r = run({"--read", path});
    // Listed while the tmpfs is still mounted. After the unmount the path shows the empty folder
    // underneath, and the check for leftovers would pass whatever the tool had left.
    std::vector<std::string> left = files(small);
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(r.out, texts::no_room(path, 204800, "No space left on device"));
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

// Faults and hooks are in place before the run starts. Whatever goes wrong, the output must end
// with the case's tail, the status must be 255 and the folder must hold no file of the tool's.
TEST_P(ReadFails, LeavesNoFileAndExits255)
{
    const ReadFailCase &c = GetParam();
    sim::attach(sim::flash_pid);
    for (const auto &f : c.faults)
        sim::inject(f);
    std::string path = dir + "/out.bin";
    // A case without hooks gives nullptr, and calling an empty std::function would throw.
    if (c.hooks)
        c.hooks(path);
    Run r = run({"--read", path});
    // The hooks are global and outlive the run, so they are cleared before the test goes on to
    // read files and before the next case starts.
    file_hooks::after_write = nullptr;
    file_hooks::after_fsync = nullptr;
    std::string tail = c.tail;
    if (size_t at = tail.find("$P"); at != std::string::npos)
        tail.replace(at, 2, path);
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0);
    // The file errors have a tail that starts with a newline, which ends the progress line before
    // the message, so they count 3 newlines. A tail that starts with a carriage return counts 2.
    // The tail must not be empty, because front() needs a character.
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
    // Both lambdas copy result and err, since the inner one runs long after this function has
    // returned. With 0 and 0 the write takes nothing and errno says nothing, yet the case expects
    // "No space left on device".
    return [=](const std::string &) {
        file_hooks::after_write = [=](int fd, ssize_t r) {
            // Standard output and error keep their real result, so the messages under test still
            // get out.
            if (fd <= STDERR_FILENO)
                return r;
            errno = err;
            return result;
        };
    };
}

// The numbers 400 and 800 in the two device faults match the 800 progress steps of a full read:
// 400 of 800 ends at 50 percent, 800 of 800 at 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFails,
    testing::Values(
        ReadFailCase{"device_stops_answering", {{FaultKind::device_gone, Cmd::read, sim::forever, 400}}, nullptr,
                     texts::steps("read addr", {49, 50}) + texts::read_err},
        ReadFailCase{"device_stays_busy", {{FaultKind::busy, Cmd::read, sim::forever, 800}}, nullptr,
                     texts::read_at(100) + texts::read_err},
        ReadFailCase{"write_fails", {}, failing_write(-1, EIO),
                     "\n" + texts::file_failed("$P", "write", "Input/output error")},
        ReadFailCase{"write_takes_nothing", {}, failing_write(0, 0),
                     "\n" + texts::file_failed("$P", "write", "No space left on device")},
        ReadFailCase{"sync_fails", {},
                     [](const std::string &) {
                         file_hooks::after_fsync = [](int, int) {
                             errno = EIO;
                             return -1;
                         };
                     },
                     "\n" + texts::file_failed("$P", "sync", "Input/output error")},
        // FILE has its name, but the name is not on disk: FILE goes again.
        ReadFailCase{"folder_sync_fails", {},
                     [](const std::string &) {
                         file_hooks::after_fsync = [](int fd, int r) {
                             struct stat st;
                             // Only the sync of a folder fails. The file's own sync keeps its real
                             // result, so the run gets as far as giving FILE its name.
                             if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
                                 return r;
                             errno = EIO;
                             return -1;
                         };
                     },
                     "\n" + texts::file_failed("$P", "sync", "Input/output error")},
        // Someone made FILE while the device was read: it is theirs and stays.
        ReadFailCase{"file_appears_meanwhile", {},
                     [](const std::string &path) {
                         file_hooks::after_write = [path](int fd, ssize_t r) {
                             // The access check makes the foreign file once, at the first write to
                             // a file; later writes find it there. The real result is returned, so
                             // the tool meets the clash only when it comes to name its own file.
                             if (fd > STDERR_FILENO && access(path.c_str(), F_OK) != 0) {
                                 std::ofstream(path) << "theirs";
                             }
                             return r;
                         };
                     },
                     "\n" + texts::file_exists("$P"), true}),
    [](const auto &info) { return std::string(info.param.name); });

// A bare "out.bin" has no folder part, so the relative case checks that the current folder is the
// one synced.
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
    // Records the syncs in order, with whether FILE had its name at that moment. The lambda refers
    // to locals of this test, so it must be cleared before they go.
    file_hooks::after_fsync = [&](int fd, int r) {
        struct stat st;
        fstat(fd, &st);
        bool named = access(path.c_str(), F_OK) == 0;
        // Inode numbers are unique only within one file system, so the device number is compared
        // too.
        bool ours = S_ISDIR(st.st_mode) && st.st_ino == folder.st_ino && st.st_dev == folder.st_dev;
        syncs.push_back(std::string(S_ISREG(st.st_mode) ? "file" : ours ? "FILE's folder" : "another folder") +
                        (named ? " with FILE named" : ""));
        return r;
    };
    std::string cwd = std::filesystem::current_path();
    if (GetParam().relative)
        std::filesystem::current_path(dir);
    Run r = run({"--read", GetParam().relative ? "out.bin" : path});
    // The working directory belongs to the whole process, so it is put back before the checks and
    // later tests start from the usual place.
    std::filesystem::current_path(cwd);
    file_hooks::after_fsync = nullptr;
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0);
    // The order is the point: the data is synced while FILE has no name yet, then the folder once
    // it has. A folder synced before the rename would be recorded without "with FILE named" and
    // fail.
    EXPECT_EQ(syncs, (std::vector<std::string>{"file", "FILE's folder with FILE named"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSyncsTheFolder,
                         testing::Values(FolderCase{"absolute", false}, FolderCase{"relative", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Readout, ReadFromABootDeviceAsksForAStartFirst)
{
    sim::attach(sim::boot_pid);
    Run r = run({"--read", dir + "/out.bin"});
    EXPECT_EQ(r.out, texts::read_needs_flash);
    EXPECT_EQ(r.status, 255);
    // The device is recognised and refused without a single transfer, so a read never starts it on
    // its own.
    EXPECT_EQ(harness::transfers().size(), 0u);
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

TEST_F(Readout, ReadWithoutADeviceSaysReplug)
{
    Run r = run({"--read", dir + "/out.bin"});
    EXPECT_EQ(r.out, replug);
    EXPECT_EQ(r.status, 255);
    // Room for the file is taken before the device is looked at, so this also checks that it is
    // given back when no device is found.
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

}  // namespace
