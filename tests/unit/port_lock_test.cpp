// The lock no other user can turn: what the tool, run as root, makes of a
// lock directory and a lock path in every state that someone else could have
// left them in, and how it shares the locks with the operators of the udev
// rule's group. Every refusal is one line naming the path, before any USB.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/usb_port.h"
#include "hold/port_lock.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;
namespace refused = texts::lock_refused;

// The user no one logs in as: owner of nothing the tool should trust.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

// The udev rule's group, or -1 on a system without it.
gid_t plugdev_gid()
{
    const group *g = getgrnam("plugdev");
    return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// A flash device at 1-1, updated by --port 1-1 with the lock directory of
// the test's own choosing (not made yet).
class LockPlace : public ToolTest {
protected:
    std::string locks, lock;

    void SetUp() override
    {
        ToolTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the tool's lock is checked as root runs it";
        locks = dir + "/locks";
        lock = locks + "/zimflash-1-1.lock";
        lock_dir_hooks::dir = locks;
        sim::attach(sim::flash_pid);
    }
    void TearDown() override
    {
        lock_dir_hooks::dir.clear();
        ToolTest::TearDown();
    }

    Run update() { return run({"--port", "1-1", write_file("fw.bin", images::merged(0x32000 + 1000))}); }

    // One line, status 255, and nothing sent.
    void expect_refused(const Run &r, const std::string &path, const char *why)
    {
        EXPECT_EQ(r.out, texts::cannot_lock("1-1", path, why));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(harness::transfers().size(), 0u);
    }
};

// What someone left at a path (the lock directory, or the lock file), with
// the test's scratch folder to put anything else in; and why it is refused.
struct LeftCase {
    const char *name;
    std::function<void(const std::string &dir, const std::string &at)> make;
    const char *why;
};

class LockDirectory : public LockPlace, public testing::WithParamInterface<LeftCase> {};

TEST_P(LockDirectory, ThatOthersCouldWriteIsRefusedWithOneLine)
{
    const LeftCase &c = GetParam();
    c.make(dir, locks);
    expect_refused(update(), locks, c.why);
    // Nothing made in it, nor where a link points.
    EXPECT_FALSE(std::filesystem::exists(dir + "/real/zimflash-1-1.lock"));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockDirectory,
    testing::Values(
        LeftCase{"owned_by_another_user",
                 [](const std::string &, const std::string &locks) {
                     ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
                     ASSERT_EQ(chown(locks.c_str(), nobody_uid, nogroup_gid), 0);
                 },
                 refused::foreign_owner},
        LeftCase{"writable_by_others",
                 [](const std::string &, const std::string &locks) {
                     ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
                     ASSERT_EQ(chmod(locks.c_str(), 0777), 0);
                 },
                 refused::writable_by_others},
        // As /run/lock is: the sticky bit keeps no one from planting a file.
        LeftCase{"sticky_and_writable_by_all",
                 [](const std::string &, const std::string &locks) {
                     ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
                     ASSERT_EQ(chmod(locks.c_str(), 01777), 0);
                 },
                 refused::writable_by_others},
        LeftCase{"a_symbolic_link_to_a_sound_directory",
                 [](const std::string &dir, const std::string &locks) {
                     ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
                     ASSERT_EQ(symlink("real", locks.c_str()), 0);
                 },
                 refused::symlink},
        LeftCase{"a_regular_file",
                 [](const std::string &, const std::string &locks) {
                     int fd = open(locks.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                     ASSERT_GE(fd, 0);
                     close(fd);
                 },
                 refused::not_a_directory}),
    [](const auto &info) { return std::string(info.param.name); });

// As at the first run after a boot: /run is empty. Made under the umask
// most restrictive, still open to the group and to no one else.
TEST_F(LockPlace, AMissingDirectoryIsMadeByRootForTheGroup)
{
    mode_t umask_before = umask(077);
    Run r = update();
    umask(umask_before);
    EXPECT_EQ(r.out, texts::update_1000);
    EXPECT_EQ(r.status, 0);
    gid_t group = plugdev_gid() != static_cast<gid_t>(-1) ? plugdev_gid() : 0;
    struct stat d, f;
    ASSERT_EQ(lstat(locks.c_str(), &d), 0);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 02770u);
    EXPECT_EQ(d.st_uid, 0u);
    EXPECT_EQ(d.st_gid, group);
    ASSERT_EQ(lstat(lock.c_str(), &f), 0);
    EXPECT_TRUE(S_ISREG(f.st_mode));
    EXPECT_EQ(f.st_mode & 07777, 0660u);
    EXPECT_EQ(f.st_gid, group);
}

class LockPath : public LockPlace, public testing::WithParamInterface<LeftCase> {};

// A FIFO would block the open for good, a link would make root lock (and
// open to the group) whatever it points to.
TEST_P(LockPath, ThatIsNoRegularFileIsRefusedWithOneLineAndNeverWaitedOn)
{
    const LeftCase &c = GetParam();
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    c.make(dir, lock);
    expect_refused(update(), lock, c.why);
    struct stat target;
    if (lstat((dir + "/target").c_str(), &target) == 0) {
        EXPECT_EQ(target.st_mode & 07777, 0600u) << "the link's target was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockPath,
    testing::Values(
        LeftCase{"fifo", [](const std::string &, const std::string &lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); },
                 refused::not_a_regular_file},
        LeftCase{"symlink_to_a_fifo",
                 [](const std::string &dir, const std::string &lock) {
                     ASSERT_EQ(mkfifo((dir + "/target").c_str(), 0600), 0);
                     ASSERT_EQ(symlink((dir + "/target").c_str(), lock.c_str()), 0);
                 },
                 refused::symlink},
        LeftCase{"symlink_to_a_file_of_root",
                 [](const std::string &dir, const std::string &lock) {
                     int fd = open((dir + "/target").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                     ASSERT_GE(fd, 0);
                     close(fd);
                     ASSERT_EQ(symlink((dir + "/target").c_str(), lock.c_str()), 0);
                 },
                 refused::symlink},
        LeftCase{"directory",
                 [](const std::string &, const std::string &lock) { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); },
                 refused::not_a_regular_file},
        // /dev/null's numbers: opened, it would never block either.
        LeftCase{"device_node",
                 [](const std::string &, const std::string &lock) {
                     ASSERT_EQ(mknod(lock.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                 },
                 refused::not_a_regular_file}),
    [](const auto &info) { return std::string(info.param.name); });

// A child process that holds an flock on the file at path, until ended.
struct Holder {
    pid_t pid = -1;
    explicit Holder(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 'n';
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y')
            ADD_FAILURE() << "the holder could not lock " << path;
        close(ready[0]);
    }
    ~Holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Someone cleaning the lock directory unlinks the file that a run holds, or
// swaps it for another, just as a second run opens it to lock it. The lock
// is the file's, not the name's: the second run must still find the port
// busy, and send nothing.
struct GoneCase {
    const char *name;
    bool before_the_open;  // unlinked while held; else swapped between the second run's open and its flock
};

class LockGone : public LockPlace, public testing::WithParamInterface<GoneCase> {};

TEST_P(LockGone, WhileHeldLeavesThePortBusy)
{
    const GoneCase &c = GetParam();
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    std::unique_ptr<Holder> holder;
    if (c.before_the_open) {
        holder = std::make_unique<Holder>(lock);
        ASSERT_EQ(unlink(lock.c_str()), 0);
    } else {
        ASSERT_EQ(close(open(lock.c_str(), O_RDONLY | O_CREAT, 0600)), 0);
        file_hooks::before_flock = [&](int) {
            file_hooks::before_flock = nullptr;
            unlink(lock.c_str());
            holder = std::make_unique<Holder>(lock);
        };
    }
    const std::vector<std::string> names = harness::names_in(locks);
    Run r = update();
    file_hooks::before_flock = nullptr;
    EXPECT_EQ(r.out, texts::port_busy("1-1"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::transfers().size(), 0u);
    // A file the refused run made goes again, so that the next run makes one
    // too: the directory holds what it held.
    EXPECT_EQ(harness::names_in(locks), names);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockGone,
                         testing::Values(GoneCase{"unlinked_while_held", true},
                                         GoneCase{"replaced_between_open_and_lock", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A lock file says which port and which directory it is for, so that a
// holder is known by its file under any name; a lock of another directory on
// the same file system (a container's own /run/zimflash) is not this port's.
struct ElsewhereCase {
    const char *name;
    bool tag_of_this_dir;  // else of the other directory
    bool busy;
};

class LockElsewhere : public LockPlace, public testing::WithParamInterface<ElsewhereCase> {};

TEST_P(LockElsewhere, AHolderIsKnownByItsFilesTagNotItsName)
{
    const ElsewhereCase &c = GetParam();
    const std::string other = dir + "/other";
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    struct stat d;
    ASSERT_EQ(stat((c.tag_of_this_dir ? locks : other).c_str(), &d), 0);
    const std::string held = other + "/zimflash-1-1.lock";
    std::ofstream(held) << "zimflash port 1-1 dir " << major(d.st_dev) << ':' << minor(d.st_dev) << ':' << d.st_ino
                        << '\n';
    Holder holder(held);
    Run r = update();
    EXPECT_EQ(r.out, c.busy ? texts::port_busy("1-1") : texts::update_1000);
    EXPECT_EQ(r.status, c.busy ? 255 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockElsewhere,
                         testing::Values(ElsewhereCase{"moved_out_of_this_directory", true, true},
                                         ElsewhereCase{"of_another_directory", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// What hold_port says for port 1-1 in a child run as nobody, member of the
// groups given, under umask 077: "held" when it held the port.
std::string hold_as_nobody(const std::vector<gid_t> &groups)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        umask(077);
        usb_port p;
        parse_port("1-1", &p);
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(nogroup_gid, nogroup_gid, nogroup_gid) != 0 ||
            setresuid(nobody_uid, nobody_uid, nobody_uid) != 0)
            _exit(2);
        if (hold_port(p) == 0)
            printf("held");
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child could not become nobody";
}

enum class Dir { missing, the_groups, the_users_own };

struct UserCase {
    const char *name;
    bool in_plugdev;   // the user is a member of the group
    Dir dir;           // root:plugdev 2770, or the user's own 0700
    std::string said;  // "held", or the line
};

class LockAsUser : public LockPlace, public testing::WithParamInterface<UserCase> {};

// An operator in plugdev locks without sudo, in a file root's runs share;
// anyone else is kept out of the directory altogether.
TEST_P(LockAsUser, OnlyTheGroupSharesTheLocks)
{
    const UserCase &c = GetParam();
    gid_t plugdev = plugdev_gid();
    if (plugdev == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no plugdev group here";
    if (c.dir != Dir::missing) {
        ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
        bool groups = c.dir == Dir::the_groups;
        ASSERT_EQ(chown(locks.c_str(), groups ? 0 : nobody_uid, groups ? plugdev : nogroup_gid), 0);
        ASSERT_EQ(chmod(locks.c_str(), groups ? 02770 : 0700), 0);
    }
    std::vector<gid_t> groups{nogroup_gid};
    if (c.in_plugdev)
        groups.push_back(plugdev);
    std::string said = c.said == "held" ? c.said : texts::cannot_lock("1-1", locks, c.said);
    EXPECT_EQ(hold_as_nobody(groups), said);
    if (said != "held")
        return;
    struct stat f;
    ASSERT_EQ(lstat(lock.c_str(), &f), 0);
    EXPECT_EQ(f.st_mode & 07777, 0660u);
    if (c.dir != Dir::the_groups)
        return;
    EXPECT_EQ(f.st_gid, plugdev);
    // Root's next run takes the operator's file as its own lock.
    Run r = update();
    EXPECT_EQ(r.out, texts::update_1000);
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockAsUser,
                         testing::Values(UserCase{"operator_in_plugdev", true, Dir::the_groups, "held"},
                                         UserCase{"user_outside_plugdev", false, Dir::the_groups, refused::no_access},
                                         UserCase{"operator_where_root_has_not_made_it_yet", true, Dir::missing,
                                                  refused::missing},
                                         // Whoever runs the tool trusts a directory of his own.
                                         UserCase{"user_in_a_directory_of_his_own", false, Dir::the_users_own,
                                                  "held"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
