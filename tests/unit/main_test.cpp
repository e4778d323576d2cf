// The tool from main: the command line and the image file checked before any
// USB, the usage, and the standard descriptors held.
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "tool_texts.h"
namespace {

using harness::PrintTo;

TEST_F(ToolTest, ArgumentAndFileChecksComeBeforeAnyUsb)
{
    std::string fifo = dir + "/fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string version = texts::version(ZIMFLASH_VERSION);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string output;
        int status = 255;
    } cases[] = {
        {"no_argument", {}, texts::please_use},
        {"missing_file", {dir + "/none.bin"}, texts::file_missing(dir + "/none.bin")},
        {"directory", {dir}, texts::file_not_regular(dir)},
        // Never opened: a FIFO without a writer would block the tool for good.
        {"fifo_without_writer", {fifo}, texts::file_not_regular(fifo)},
        {"endless_device", {"/dev/zero"}, texts::file_not_regular("/dev/zero")},
        {"version", {"--version"}, version, 0},
        {"help_is_only_taken_alone", {"--help", "more"}, texts::file_missing("--help")},
        {"help_as_a_path", {"./--help"}, texts::file_missing("./--help")},
    };
    sim::attach(sim::flash_pid);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.args);
        EXPECT_EQ(r.out, c.output);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

// -h is --help, word for word.
TEST_F(ToolTest, HelpPrintsTheUsageAndTouchesNoUsb)
{
    sim::attach(sim::flash_pid);
    Run r = run(std::vector<std::string>{"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(texts::help_head, 0), 0u) << r.out;
    Run h = run(std::vector<std::string>{"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

// The tool's own output must never reach the image or a device node that
// took the place of a standard descriptor.
TEST_F(ToolTest, ClosedStandardDescriptorsAreHeldOnDevNull)
{
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    close(STDERR_FILENO);
    char name[] = "zimflash", arg[] = "--version";
    char *argv[] = {name, arg, nullptr};
    int ret = zimflash_main(2, argv);
    struct stat held, null_dev;
    bool have_held = fstat(STDERR_FILENO, &held) == 0;
    dup2(saved, STDERR_FILENO);
    close(saved);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(have_held);
    ASSERT_EQ(stat("/dev/null", &null_dev), 0);
    EXPECT_EQ(held.st_rdev, null_dev.st_rdev);
}

// Root reads any file, so the check is made by an unprivileged child.
TEST_F(ToolTest, UnreadableFileIsReportedAsSuch)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges";
    std::string path = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        char name[] = "zimflash";
        char *argv[] = {name, path.data(), nullptr};
        int ret = zimflash_main(2, argv);
        fflush(stdout);
        _exit(ret & 0xFF);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(text, texts::file_not_readable(path));
}

// This binary run again as a child, as a station starts its runs: what it
// prints on standard output and error, and its exit status.
struct SelfRun {
    std::string said;
    int status = -1;
};

SelfRun run_self(const char *depth, const std::vector<std::string> &args)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        if (depth != nullptr)
            setenv(harness::child_depth_variable, depth, 1);
        std::vector<char *> argv;
        std::string name = "zimflash";
        argv.push_back(name.data());
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    SelfRun r;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        r.said.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

// A child never runs the suite: at depth 0 it is the tool (with the suite's
// own arguments it refuses them, as the tool does), deeper it ends at once.
// Were the suite run in it, it would list no test of the filter and print
// GoogleTest's lines instead.
TEST(ChildOfTheSuite, IsTheToolOnceAndEndsAtOnceDeeper)
{
    std::string version = texts::version(ZIMFLASH_VERSION);
    const std::string filter = "--gtest_filter=NoSuchSuite.None";
    auto refused = [](const char *depth) {
        return std::string("unit_tests: a child of a child of the test suite (") + harness::child_depth_variable +
               "=" + depth + "): ended at once\n";
    };
    struct Case {
        const char *name;
        const char *depth;  // nullptr: as the suite leaves it
        std::vector<std::string> args;
        std::string said;
        int status;
    } cases[] = {
        {"inherited_from_the_suite", nullptr, {filter}, texts::unknown_option(filter), 255},
        {"depth_0", "0", {"--version"}, version, 0},
        {"depth_1", "1", {filter}, refused("1"), harness::child_refused_status},
        {"depth_not_a_number", "x", {filter}, refused("x"), harness::child_refused_status},
    };
    ASSERT_STREQ(getenv(harness::child_depth_variable), "0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SelfRun r = run_self(c.depth, c.args);
        EXPECT_EQ(r.said, c.said);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
