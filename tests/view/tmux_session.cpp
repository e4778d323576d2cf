// A real terminal for tests: tmux started, read, resized and ended through
// its own command line.
#include "tmux_session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// A guard: 2400 captures x 25 ms, a minute at the least, for a screen to show
// what a test waits for on a machine busy with other builds; a passing test
// waits only as long as it must.
constexpr int capture_tries_max = 2400;
constexpr useconds_t capture_pause_us = 25000;

std::atomic<unsigned> sessions_made{0};

// The server's socket: a path of the test's own, because tmux leaves its
// socket behind when the server is killed.
std::string socket_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + ".tmux";
}

std::vector<std::string> tmux_words(const std::string &name, std::vector<std::string> rest)
{
    std::vector<std::string> words = {TMUX_PROGRAM, "-S", socket_path(name), "-f", "/dev/null"};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

}  // namespace

std::string run_capture(const std::vector<std::string> &argv, int *status)
{
    std::vector<char *> args;
    for (const std::string &w : argv)
        args.push_back(const_cast<char *>(w.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *status = -1;
        return "";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    *status = rc == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return text;
}

bool tmux_session::start(int cols, int rows, const std::string &command)
{
    name = "zimflash-test-" + std::to_string(getpid()) + "-" + std::to_string(sessions_made++);
    int status = 0;
    // TMUX unset: a test run from inside tmux must not reach the user's server.
    // LD_PRELOAD unset: a harness under umockdev's preload keeps the server out
    // of its testbed; the command in the window names the preload if it wants it.
    std::vector<std::string> words = {"env", "-u", "TMUX", "-u", "LD_PRELOAD"};
    for (const std::string &w : tmux_words(
             name, {"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command}))
        words.push_back(w);
    run_capture(words, &status);
    started = status == 0;
    return started;
}

std::string tmux_session::capture(bool with_history, bool with_looks) const
{
    int status = 0;
    std::vector<std::string> words = {"capture-pane", "-p", "-t", name};
    if (with_history)
        words.insert(words.end(), {"-S", "-"});
    if (with_looks)
        words.push_back("-e");
    return run_capture(tmux_words(name, words), &status);
}

bool tmux_session::resize(int cols) const
{
    int status = 0;
    run_capture(tmux_words(name, {"resize-window", "-t", name, "-x", std::to_string(cols)}), &status);
    return status == 0;
}

bool tmux_session::send_keys(const std::string &keys) const
{
    int status = 0;
    run_capture(tmux_words(name, {"send-keys", "-t", name, keys}), &status);
    return status == 0;
}

bool tmux_session::wait_for(const std::function<bool(const std::string &)> &done, std::string *screen) const
{
    for (int i = 0; i < capture_tries_max; ++i) {
        *screen = capture();
        if (done(*screen))
            return true;
        usleep(capture_pause_us);
    }
    return false;
}

void tmux_session::kill()
{
    if (!started)
        return;
    int status = 0;
    run_capture(tmux_words(name, {"kill-server"}), &status);
    unlink(socket_path(name).c_str());
    started = false;
}
