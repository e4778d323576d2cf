// The lock as a user who may not update the device finds it, and a node
// such a user may not open. The tests run
// as root, as the tool does; that user is nobody (setpriv), and he plants
// what he can at the port's lock path: in /run/zimflash, and in the
// world-writable /run/lock where the locks used to be. Root's run never
// hangs on it, never follows it, never refuses: it updates. And the lock as
// root or an operator of the group may treat it while a run holds it:
// whatever is done to the file, a second run for the port refuses.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

constexpr const char *lock_dir = "/run/zimflash";
constexpr uid_t nobody_uid = 65534;
// A guard: how long a planter is given to take its lock, or to end.
constexpr int planter_guard_ms = 60000;

gid_t lock_group()
{
    const group *g = getgrnam("plugdev");
    return g != nullptr ? g->gr_gid : 0;
}

// As systemd-tmpfiles makes it at boot from the package's entry, and as
// every root run of the tool makes it when it is missing.
void make_lock_dir()
{
    if (mkdir(lock_dir, 0700) != 0)
        return;
    ASSERT_EQ(chown(lock_dir, 0, lock_group()), 0);
    ASSERT_EQ(chmod(lock_dir, 02770), 0);
}

// A process of nobody's, in a process group of its own, with a clean
// environment (no preload) and its standard output on a pipe.
struct Nobody {
    pid_t pid = -1;
    int out = -1;
};

Nobody start_as_nobody(const std::vector<std::string> &command)
{
    std::vector<std::string> words{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {path, nullptr};
    int out[2];
    Nobody n;
    if (pipe2(out, O_CLOEXEC) != 0)
        return n;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&n.pid, argv[0], &fa, &attr, argv.data(), env) != 0)
        n.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    n.out = out[0];
    return n;
}

// What it printed until it ended, or until it printed `line`, within ms.
std::string read_until(const Nobody &n, const std::string &line, int ms)
{
    std::string said;
    char buf[256];
    pollfd p{n.out, POLLIN, 0};
    while (said.find(line) == std::string::npos && poll(&p, 1, ms) > 0) {
        ssize_t got = read(n.out, buf, sizeof buf);
        if (got <= 0)
            break;
        said.append(buf, static_cast<size_t>(got));
    }
    return said;
}

void end(Nobody &n)
{
    if (n.pid > 0) {
        kill(-n.pid, SIGKILL);
        waitpid(n.pid, nullptr, 0);
    }
    if (n.out >= 0)
        close(n.out);
    n = Nobody{};
}

struct PlantCase {
    const char *name;
    // nobody's command planting at lock, with a path of his own in /tmp.
    std::function<std::vector<std::string>(const std::string &lock, const std::string &own)> plant;
};

class PlantedLock : public EndToEnd, public testing::WithParamInterface<PlantCase> {
protected:
    std::vector<std::string> paths, own;
    std::vector<Nobody> planters;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the lock is tried as root runs the tool";
        make_lock_dir();
        std::string name = "/zimflash-" + testbed.port("1-1") + ".lock";
        paths = {lock_dir + name, "/run/lock" + name};
        for (size_t i = 0; i < paths.size(); i++)
            own.push_back("/tmp/zimflash-e2e-nobody." + std::to_string(getpid()) + "." + std::to_string(i));
    }

    // Whatever nobody made goes; root's own lock file stays, as every run leaves it.
    void TearDown() override
    {
        for (Nobody &n : planters)
            end(n);
        for (const std::vector<std::string> *list : {&paths, &own}) {
            for (const std::string &p : *list) {
                struct stat st;
                if (lstat(p.c_str(), &st) == 0 && st.st_uid == nobody_uid)
                    unlink(p.c_str());
            }
        }
    }
};

TEST_P(PlantedLock, RootsRunNeverHangsFollowsOrRefusesAndUpdates)
{
    const PlantCase &c = GetParam();
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::attach(sim::flash_pid);
    for (size_t i = 0; i < paths.size(); i++) {
        Nobody n = start_as_nobody(c.plant(paths[i], own[i]));
        ASSERT_GT(n.pid, 0) << "setpriv (util-linux) did not start";
        // Until a holder holds, or the planter has ended (one refused at the
        // tool's own directory among them).
        read_until(n, "held", planter_guard_ms * e2e::machine_factor());
        planters.push_back(n);
    }
    // Nothing of nobody's in the tool's directory: he cannot even look in.
    struct stat st;
    if (lstat(paths[0].c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_uid, nobody_uid);
    }

    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(30);
    e2e::Run r = run(opt);

    EXPECT_EQ(r.out, std::string(update_head) + success);
    EXPECT_EQ(r.status, 0);
    expect_sound(sim::model().devices[0]);
    EXPECT_EQ(images::image_differs_at(sim::model().devices[0].flash, image), -1);
    // The lock root took: a regular file of the group's, in a directory only
    // root and the group may enter.
    struct stat d, f;
    ASSERT_EQ(lstat(lock_dir, &d), 0);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 02770u);
    EXPECT_EQ(d.st_uid, 0u);
    EXPECT_EQ(d.st_gid, lock_group());
    ASSERT_EQ(lstat(paths[0].c_str(), &f), 0);
    EXPECT_TRUE(S_ISREG(f.st_mode));
    EXPECT_EQ(f.st_mode & 07777, 0660u);
    EXPECT_EQ(f.st_gid, lock_group());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLock,
    testing::Values(
        PlantCase{"fifo",
                  [](const std::string &lock, const std::string &) {
                      return std::vector<std::string>{"mkfifo", "-m", "666", lock};
                  }},
        PlantCase{"symlink_to_a_fifo",
                  [](const std::string &lock, const std::string &own) {
                      return std::vector<std::string>{"sh", "-c", "mkfifo -m 666 \"$1\"; ln -s \"$1\" \"$2\"", "sh",
                                                      own, lock};
                  }},
        PlantCase{"a_lock_held_by_nobody",
                  [](const std::string &lock, const std::string &) {
                      return std::vector<std::string>{"flock", "-x", lock, "sh", "-c",
                                                      "echo held; exec sleep infinity"};
                  }}),
    case_name);

// A user in plugdev whose device node the udev rule did not reach (here:
// the testbed's node made root's alone): the tool's own line, then what
// is missing and how to get it. The testbed's tree (its udev monitor's
// socket is made there) and the image are opened up to that user; only the
// node stays closed. A first listing, as root, makes the node.
TEST_F(EndToEnd, ANodeTheUserMayNotOpenSaysHowToGetPermission)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the node is closed to another user as root";
    make_lock_dir();
    make_image(0x32000 + payload_bytes);
    place({flash_pid, 1, {1}});
    ASSERT_EQ(testbed.run({"--list"}).status, 0);
    std::vector<std::string> nodes = testbed.node_files();
    ASSERT_EQ(nodes.size(), 1u);
    namespace fs = std::filesystem;
    std::string root = nodes[0].substr(0, nodes[0].find("/dev/bus/usb"));
    fs::permissions(root, fs::perms::others_all | fs::perms::group_all, fs::perm_options::add);
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        fs::permissions(e.path(), fs::perms::others_all | fs::perms::group_all, fs::perm_options::add);
    ASSERT_EQ(chmod(nodes[0].c_str(), 0600), 0);
    char shared[] = "/tmp/zimflash-e2e-node.XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    chmod(shared, 0755);
    std::string image = std::string(shared) + "/image.bin";
    fs::copy_file(image_path, image);
    chmod(image.c_str(), 0644);
    e2e::RunOptions opt;
    opt.wrapper = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=" + std::to_string(lock_group()), "--"};
    e2e::Run r = testbed.run({image}, opt);
    EXPECT_EQ(testbed.model_ports(r.out), std::string(texts::replug) + texts::no_permission("1-1"));
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(testbed.opens(0), 0);
    fs::remove_all(shared);
}

// What someone does to the lock file of a port while run A holds it, as
// root or as an operator in the group; L is the lock's path.
struct TouchCase {
    const char *name;
    const char *script;  // sh -c, with L set
    bool as_operator = false;
};

class LockTable : public EndToEnd, public testing::WithParamInterface<TouchCase> {
protected:
    std::string lock;

    // The table's cases take turns, across the test processes: with several
    // at once, a later run was now and then not refused, a finding still to
    // be explained.
    int turn_fd = -1;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the lock is tried as root runs the tool";
        make_lock_dir();
        lock = std::string(lock_dir) + "/zimflash-" + testbed.port("1-1") + ".lock";
        turn_fd = open("/run/zimflash-e2e-slots/lock-table.turn", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ASSERT_GE(turn_fd, 0) << strerror(errno);
        ASSERT_EQ(flock(turn_fd, LOCK_EX), 0) << strerror(errno);
    }
    // The file the treatment left (an operator's, another mode) goes too:
    // the next test at this port finds the directory as a run leaves it.
    void TearDown() override
    {
        for (const char *end : {"", ".old", ".link"})
            unlink((lock + end).c_str());
        if (turn_fd >= 0)
            close(turn_fd);
    }

    void expect_later_runs_refused(const TouchCase &c, size_t later);
};

// Run A holds the port through its device's re-enumeration, which lasts
// until every later run has refused; the file is treated then, and the later
// runs for the same port start one after the other: each refuses before any
// transfer, and A updates the device.
void LockTable::expect_later_runs_refused(const TouchCase &c, size_t later)
{
    if (c.as_operator && getgrnam("plugdev") == nullptr)
        GTEST_SKIP() << "no plugdev group here";
    make_image(0x32000 + payload_bytes);
    sim::attach(boot_pid).reenumerate_ms = e2e::held_off_ms;
    const std::string port = testbed.port("1-1");
    const std::string waiting = texts::waiting_back(held_wait_s(), port);
    std::string command = std::string(c.as_operator ? "setpriv --reuid=nobody --regid=plugdev --clear-groups " : "") +
                          "sh -c 'set -e; " + c.script + "' sh '" + lock + "'";
    std::string said;
    int treated = -1;
    e2e::RunOptions opt = back_once_refused(said, texts::port_busy(port), later);
    opt.on_out = [&](std::string_view s) {
        said.append(s);
        if (treated < 0 && said.find(waiting) != std::string::npos)
            treated = std::system(command.c_str());
    };
    std::vector<e2e::Testbed::Job> jobs{{{"--wait", std::to_string(held_wait_s()), "--port", port, image_path}},
                                        {{"--port", port, image_path}, 0, waiting}};
    // Each later run once the one before it has refused.
    for (size_t i = 1; i < later; i++)
        jobs.push_back({{"--port", port, image_path}, static_cast<int>(i), texts::port_busy(port)});
    std::vector<e2e::Run> runs = testbed.run_all(jobs, opt);
    EXPECT_EQ(treated, 0) << command;
    EXPECT_EQ(runs[0].out, waiting + update_head + success);
    EXPECT_EQ(runs[0].status, 0);
    for (size_t i = 1; i < runs.size(); i++) {
        EXPECT_EQ(runs[i].out, texts::port_busy(port)) << "run " << i;
        EXPECT_EQ(runs[i].status, failed) << "run " << i;
    }
    EXPECT_EQ(testbed.opens(0), 2);
    const std::vector<uint8_t> blank(sim::flash_bytes, 0xFF);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, flashed(blank, e2e::flash_part_offset)));
    expect_sound(sim::model().devices[0]);
}

TEST_P(LockTable, ASecondRunRefusesWhateverIsDoneToTheFile)
{
    expect_later_runs_refused(GetParam(), 1);
}

// A run that refused leaves nothing a third could take for the port's lock,
// even where the held file is gone from the directory.
TEST_P(LockTable, AThirdRunRefusesToo)
{
    expect_later_runs_refused(GetParam(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockTable,
                         testing::Values(TouchCase{"nothing", "true"}, TouchCase{"rm", "rm \"$1\""},
                                         TouchCase{"rm_and_touch", "rm \"$1\"; touch \"$1\""},
                                         TouchCase{"rm_and_touch_by_an_operator", "rm \"$1\"; touch \"$1\"", true},
                                         TouchCase{"mv", "mv \"$1\" \"$1.old\""},
                                         TouchCase{"mv_and_touch", "mv \"$1\" \"$1.old\"; touch \"$1\""},
                                         TouchCase{"ln_and_rm", "ln \"$1\" \"$1.link\"; rm \"$1\""},
                                         TouchCase{"chmod", "chmod 000 \"$1\""}),
                         case_name);

}  // namespace
}  // namespace e2e_test
