// A new file beside a path, then a rename, as root writes the station's logs,
// its metrics and a read-out: whatever was planted at the name or at a
// temporary name is never followed, opened or waited on, a taken name is
// passed over for another, and a refusal names the path refused.
#include "common/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "station/child.h"

namespace {

using harness::PrintTo;

// The random bytes of the nth name tried are all n: its places are the nth
// letter, ".x.AAAAAA", then ".x.BBBBBB".
class NewFile : public testing::Test {
protected:
    std::string dir;
    int names_tried = 0;
    mode_t old_mask = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zimflash-new-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file_hooks::after_getrandom = [this](void *buf, size_t n) {
            memset(buf, names_tried++, n);
        };
        old_mask = umask(077);
    }
    void TearDown() override
    {
        umask(old_mask);
        file_hooks::after_getrandom = nullptr;
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }

    std::string at(const std::string &name) const { return dir + "/" + name; }
    static std::string contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> names() const { return harness::names_in(dir); }
};

// What stands at a path before the write: nothing, a link to "target", a
// FIFO, or a file of its own.
enum class Planted { nothing, link, fifo, file };

void plant(Planted p, const std::string &path, const std::string &target)
{
    if (p == Planted::link) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (p == Planted::fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    } else if (p == Planted::file) {
        std::ofstream(path) << "planted";
    }
}

struct PlantCase {
    const char *name;
    Planted at_name;   // at x
    Planted at_first;  // at the first temporary name tried, .x.AAAAAA
};

class NewFilePlanted : public NewFile, public testing::WithParamInterface<PlantCase> {};

// The file is replaced whole with the mode asked for, whatever the umask;
// what was at its name goes without being opened, what was at a temporary
// name stays as it was, and the next name is taken.
TEST_P(NewFilePlanted, ReplacesTheNameAndPassesOverATakenTemporaryName)
{
    const PlantCase &c = GetParam();
    std::ofstream(at("target")) << "precious";
    plant(c.at_name, at("x"), at("target"));
    plant(c.at_first, at(".x.AAAAAA"), at("target"));
    new_file f;
    ASSERT_EQ(replace_file(&f, at("x").c_str(), "new\n", 4, 0644), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(lstat(at("x").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(contents(at("x")), "new\n");
    EXPECT_EQ(contents(at("target")), "precious");
    std::vector<std::string> left{"target", "x"};
    if (c.at_first != Planted::nothing) {
        left.insert(left.begin(), ".x.AAAAAA");
        ASSERT_EQ(lstat(at(".x.AAAAAA").c_str(), &st), 0);
        EXPECT_EQ(c.at_first == Planted::link, S_ISLNK(st.st_mode));
        EXPECT_EQ(c.at_first == Planted::fifo, S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(names(), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFilePlanted,
                         testing::Values(PlantCase{"nothing", Planted::nothing, Planted::nothing},
                                         PlantCase{"link_at_the_name", Planted::link, Planted::nothing},
                                         PlantCase{"fifo_at_the_name", Planted::fifo, Planted::nothing},
                                         PlantCase{"link_at_the_temporary_name", Planted::nothing, Planted::link},
                                         PlantCase{"fifo_at_the_temporary_name", Planted::file, Planted::fifo},
                                         PlantCase{"file_at_the_temporary_name", Planted::file, Planted::file}),
                         [](const auto &info) { return std::string(info.param.name); });

// Someone who takes every name the writer tries (here the same name each
// time) gets a refusal after a bounded number of tries, naming the name
// taken; a directory that is not there is refused by the path itself.
TEST_F(NewFile, ARefusalNamesThePathRefused)
{
    file_hooks::after_getrandom = [](void *buf, size_t n) { memset(buf, 0, n); };
    ASSERT_EQ(mkfifo(at(".x.AAAAAA").c_str(), 0666), 0);
    new_file f;
    errno = 0;
    EXPECT_EQ(replace_file(&f, at("x").c_str(), "new\n", 4, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(std::string(f.refused), at(".x.AAAAAA"));
    EXPECT_EQ(names(), std::vector<std::string>{".x.AAAAAA"});

    const std::string missing = at("missing/x");
    EXPECT_EQ(new_file_create(&f, missing.c_str(), 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(f.refused), missing);
}

// A file replaced whole is on disk before its name is: a sync that fails (a
// failing disk) refuses the path, leaves what was there and no temporary name.
TEST_F(NewFile, ASyncThatFailsLeavesTheFileAsItWas)
{
    // The refusal names the path as given: it outlives the call.
    const std::string x = at("x");
    std::ofstream(x) << "old\n";
    file_hooks::after_fsync = [](int, int) {
        errno = EIO;
        return -1;
    };
    new_file f;
    errno = 0;
    int replaced = replace_file(&f, x.c_str(), "new\n", 4, 0644);
    file_hooks::after_fsync = nullptr;
    EXPECT_EQ(replaced, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(f.refused), x);
    EXPECT_EQ(contents(at("x")), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"x"});
}

// A log is renamed into place at once and written after; a read-out never
// replaces a file that appeared at its name meanwhile, and leaves nothing.
TEST_F(NewFile, RenamedBeforeTheWriteOrNeverOverAFile)
{
    new_file log;
    ASSERT_EQ(new_file_create(&log, at("1-1.log").c_str(), 0640), 0);
    ASSERT_EQ(new_file_rename(&log, at("1-1.log").c_str(), true), 0);
    ASSERT_EQ(write(log.fd, "line\n", 5), 5);
    close(log.fd);
    EXPECT_EQ(contents(at("1-1.log")), "line\n");

    new_file out;
    ASSERT_EQ(new_file_create(&out, at("flash.bin").c_str(), 0600), 0);
    std::ofstream(at("flash.bin")) << "theirs";
    errno = 0;
    EXPECT_EQ(new_file_rename(&out, at("flash.bin").c_str(), false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(out.fd, -1);
    EXPECT_EQ(contents(at("flash.bin")), "theirs");
    EXPECT_EQ(names(), (std::vector<std::string>{"1-1.log", "flash.bin"}));
}

// A station's log is made the same way, and a run is started only once its
// log is there: a link or a FIFO at the log's temporary name (the name known
// here, every try the same) refuses the port's run in one line naming that
// name, before any process is started; the link's target and the directory
// stay as they were.
TEST_F(NewFile, AStationLogRefusesWhatWasPlantedAtItsTemporaryName)
{
    file_hooks::after_getrandom = [](void *buf, size_t n) { memset(buf, 0, n); };
    std::ofstream(at("target")) << "precious";
    const child_words words{"fw.bin", 0, nullptr, dir.c_str(), nullptr, nullptr, false, false, nullptr};
    for (Planted p : {Planted::link, Planted::fifo}) {
        SCOPED_TRACE(p == Planted::link ? "link" : "fifo");
        plant(p, at(".1-1.log.AAAAAA"), at("target"));
        station_child c;
        char why[256] = "";
        int started = start_child(words, "1-1", "", &c, why, sizeof why);
        // A run started in spite of the planting is ended at once.
        if (started == 0 && c.pid > 0) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
        }
        EXPECT_EQ(started, -1);
        EXPECT_EQ(std::string(why), "cannot write the log " + at(".1-1.log.AAAAAA") + ": File exists");
        EXPECT_EQ(contents(at("target")), "precious");
        EXPECT_EQ(names(), (std::vector<std::string>{".1-1.log.AAAAAA", "target"}));
        unlink(at(".1-1.log.AAAAAA").c_str());
    }
}

// A run's log is for the line's operators to read, as the station's umask
// allows, however private its temporary file was made.
TEST_F(NewFile, AStationLogIsForAllToReadAsTheUmaskAllows)
{
    const child_words words{"fw.bin", 0, nullptr, dir.c_str(), nullptr, nullptr, false, false, nullptr};
    mode_t old_mask = umask(022);
    station_child c;
    char why[256] = "";
    int started = start_child(words, "1-1", "", &c, why, sizeof why);
    umask(old_mask);
    if (started == 0 && c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
    }
    for (int fd : {c.out, c.events, c.log}) {
        if (fd >= 0)
            close(fd);
    }
    ASSERT_EQ(started, 0) << why;
    struct stat st;
    ASSERT_EQ(stat(at("1-1.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
