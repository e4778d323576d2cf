// The station's numbers read as a fleet reads them: the file of --metrics
// after --all over an ok and a failed device passes Prometheus's own check
// (promtool) and is served by a real node_exporter's textfile collector; a
// stopped --watch counts its runs interrupted; and a FILE that cannot be
// written is refused before any USB.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

extern char **environ;

namespace e2e_test {
namespace {

// The node_exporter is up within a second or two; given ten on an idle
// machine, and as many times that as the machine is slower.
constexpr int scrape_attempts_max = 200;
constexpr auto scrape_retry = std::chrono::milliseconds(50);

// The program's path on PATH, or "" when it is not installed.
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        end = end == std::string::npos ? dirs.size() : end;
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Runs a command outside the preload (Prometheus's tools have no business
// with the testbed); its output and exit status.
std::pair<std::string, int> outside(const std::string &command)
{
    std::string out;
    FILE *p = popen(("env -u LD_PRELOAD " + command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {"popen failed", -1};
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, got);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A loopback port that nothing listens on now.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// GET /metrics over HTTP/1.0; "" while nothing answers.
std::string scrape(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

// A real node_exporter with only its textfile collector, on loopback.
class NodeExporter {
public:
    NodeExporter(const std::string &program, const std::string &dir) : port_(free_port())
    {
        std::vector<std::string> words = {program, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                          "--collector.disable-defaults", "--collector.textfile",
                                          "--collector.textfile.directory=" + dir};
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; e++) {
            if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
                env.push_back(*e);
        }
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (port_ < 0 || posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~NodeExporter()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Its /metrics once it answers with the textfile's samples, or "".
    std::string metrics() const
    {
        for (int i = 0; i < scrape_attempts_max * e2e::machine_factor() && pid_ > 0; i++) {
            std::string got = scrape(port_);
            if (got.find("zimflash_station_up") != std::string::npos)
                return got;
            std::this_thread::sleep_for(scrape_retry);
        }
        return "";
    }

private:
    int port_;
    pid_t pid_ = -1;
};

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

class Metrics : public EndToEnd {
protected:
    void SetUp() override { make_image(0x32000 + payload_bytes); }
};

TEST_F(Metrics, AFleetReadsTheStationsCounts)
{
    std::string promtool = on_path("promtool");
    std::string exporter = on_path("prometheus-node-exporter");
    if (promtool.empty() || exporter.empty())
        GTEST_SKIP() << "promtool or prometheus-node-exporter not installed (packages prometheus, "
                        "prometheus-node-exporter): the fleet's view of --metrics is not checked";
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    // The second device is gone under its transfer 100, in its writing.
    sim::Fault cut{sim::FaultKind::power_cut, sim::Cmd::any, 100};
    cut.dev = 1;
    sim::inject(cut);
    std::string dir = testbed.temp_path("textfile");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string file = dir + "/zimflash.prom";
    testbed.temp_path("textfile/zimflash.prom");
    e2e::Run r = testbed.run({"--all", "--metrics", file, image_path});
    EXPECT_NE(r.out.find("\n1 updated, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"zimflash.prom"});

    auto [lint, status] = outside(promtool + " check metrics < " + file);
    EXPECT_EQ(lint, "");
    EXPECT_EQ(status, 0);

    NodeExporter node(exporter, dir);
    std::string served = node.metrics();
    for (const char *sample : {"zimflash_runs_total{result=\"ok\"} 1\n", "zimflash_runs_total{result=\"failed\"} 1\n",
                               "zimflash_runs_total{result=\"refused\"} 0\n",
                               "zimflash_runs_total{result=\"interrupted\"} 0\n", "zimflash_station_up 0\n",
                               "zimflash_run_duration_seconds_count 2\n"})
        EXPECT_NE(served.find(sample), std::string::npos) << sample << " not in:\n" << served;
    EXPECT_NE(served.find("node_textfile_mtime_seconds{file=\"" + file + "\"}"), std::string::npos) << served;
    EXPECT_NE(served.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << served;
}

// A --watch stopped by SIGINT mid-update: each run stops by its own rules and
// counts as interrupted; the file the station leaves says it is down.
TEST_F(Metrics, AStoppedWatchCountsItsRunsInterrupted)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    std::string file = testbed.temp_path("zimflash.prom");
    std::string out;
    bool let_go = false;
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(90);
    opt.on_out = [&out](std::string_view s) { out.append(s); };
    opt.on_turn = stop_mid_write(out, {"1-1", "1-2"}, SIGINT, &let_go);
    e2e::Run r = testbed.run({"--watch", "--metrics", file, image_path}, opt);
    EXPECT_TRUE(let_go);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char *sample : {"zimflash_runs_total{result=\"ok\"} 0\n", "zimflash_runs_total{result=\"failed\"} 0\n",
                               "zimflash_runs_total{result=\"refused\"} 0\n",
                               "zimflash_runs_total{result=\"interrupted\"} 2\n", "zimflash_station_up 0\n",
                               "zimflash_last_success_timestamp_seconds 0\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << " not in:\n" << text;
}

// Refused in one line before any USB, as --log-dir is.
TEST_F(Metrics, AFileThatCannotBeWrittenIsRefusedBeforeAnyUsb)
{
    sim::attach(flash_pid);
    std::string missing = testbed.temp_path("missing") + "/zimflash.prom";
    e2e::Run r = testbed.run({"--watch", "--metrics", missing, image_path});
    EXPECT_EQ(r.out, texts::station::cannot_write_metrics(missing, "No such file or directory"));
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(sim::model().log.size(), 0u);
    EXPECT_EQ(testbed.opens(0), 0);
}

}  // namespace
}  // namespace e2e_test
