// Starting a port's run, reading its output, and waiting for its end.
#include "station/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "station/station_signals.h"
#include "common/new_file.h"
#include "common/write_whole.h"

namespace {

// "--port P --wait S --label L --result F --sha256 H --station N
// --progress-fd N --changed-only --skip-blank -- IMAGE", each "--pubkey K",
// "--signature S" and the program's name.
constexpr size_t child_args_max = 20 + 2 * pubkeys_max + 2;
// A descriptor's number in decimal, with its terminator.
constexpr size_t fd_text_bytes = 12;
// The station's three signals are blocked outside its wait, so an EINTR here
// is rare; a few more tries, never a loop that could go on.
constexpr int reap_attempts_max = 8;
// Where the limit of open files is unknown or unlimited, the descriptors a
// run's fallback closes go up to this.
constexpr int fd_scan_max = 65536;

// Closes every descriptor from 3 up but keep, in the new process before its
// exec. close_range is one call on Linux 5.9 and later; before, each number
// up to the limit of open files is closed in turn.
void close_others(int keep)
{
    unsigned k = static_cast<unsigned>(keep);
    if ((k <= 3 || close_range(3, k - 1, 0) == 0) && close_range(k + 1, ~0U, 0) == 0)
        return;
    rlimit files{};
    int top = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                      files.rlim_cur <= static_cast<rlim_t>(INT32_MAX)
                  ? static_cast<int>(files.rlim_cur)
                  : fd_scan_max;
    for (int fd = 3; fd < top; fd++) {
        if (fd != keep)
            close(fd);
    }
}
// Read by the line's operators, as the station's umask allows.
constexpr mode_t log_file_mode = 0644;

// In the new process, before its exec: only calls that are safe after fork.
// A process group of its own keeps a terminal's Ctrl-C from reaching the run
// besides the station's passing it on (a second signal ends a run at once);
// a station that is killed leaves no run behind unstopped.
[[noreturn]] void exec_run(char *const *argv, int out, int null_in, int events)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        _exit(128 + SIGTERM);
    dup2(null_in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // The events' end is the one descriptor the run is given besides 0-2:
    // whatever else the station was started with (a caller's sockets, its
    // locks) must not reach a process that runs as root on a device.
    fcntl(events, F_SETFD, 0);
    close_others(events);
    sigprocmask(SIG_SETMASK, station_open_mask(), nullptr);
    execv("/proc/self/exe", argv);
    _exit(127);
}

void build_args(const child_words &w, const char *port, const char *label, char wait[12], const char *events_fd,
                const char **argv)
{
    size_t n = 0;
    argv[n++] = "zimflash";
    argv[n++] = "--port";
    argv[n++] = port;
    if (w.wait_s != 0) {
        snprintf(wait, 12, "%u", w.wait_s);
        argv[n++] = "--wait";
        argv[n++] = wait;
    }
    if (label[0] != '\0') {
        argv[n++] = "--label";
        argv[n++] = label;
    }
    if (w.result != nullptr) {
        argv[n++] = "--result";
        argv[n++] = w.result;
    }
    if (w.sha256 != nullptr) {
        argv[n++] = "--sha256";
        argv[n++] = w.sha256;
    }
    if (w.station != nullptr) {
        argv[n++] = "--station";
        argv[n++] = w.station;
    }
    argv[n++] = "--progress-fd";
    argv[n++] = events_fd;
    for (size_t k = 0; w.trust != nullptr && k < w.trust->pubkey_count; k++) {
        argv[n++] = "--pubkey";
        argv[n++] = w.trust->pubkeys[k];
    }
    if (w.trust != nullptr && w.trust->signature_path != nullptr) {
        argv[n++] = "--signature";
        argv[n++] = w.trust->signature_path;
    }
    if (w.changed_only)
        argv[n++] = "--changed-only";
    if (w.skip_blank)
        argv[n++] = "--skip-blank";
    argv[n++] = "--";
    argv[n++] = w.image;
    argv[n] = nullptr;
}

// DIR/PORT.log for this run, a new file that nothing else can have opened:
// made under a random name in DIR, then renamed over PORT.log at once.
// What was at PORT.log (an earlier run's log, or a link or a FIFO planted in
// a directory the line's group can write) is replaced, never opened, so
// root neither writes through a link nor waits on a FIFO. Renamed before
// the run starts, so that an operator following PORT.log sees the run as it
// goes, and no temporary name outlives a station that is killed.
int open_log(const char *dir, const char *port, char *why, size_t why_bytes)
{
    char path[4096];
    new_file f;
    f.refused = path;
    int fd = -1;
    if (snprintf(path, sizeof path, "%s/%s.log", dir, port) >= static_cast<int>(sizeof path))
        errno = ENAMETOOLONG;
    else if (new_file_create(&f, path, with_umask(log_file_mode)) == 0 && new_file_rename(&f, path, true) == 0)
        fd = f.fd;
    if (fd < 0)
        snprintf(why, why_bytes, "cannot write the log %s: %s", f.refused, strerror(errno));
    return fd;
}

// A read that a signal cut short is read again.
ssize_t read_retried(int fd, char *buf, size_t n)
{
    ssize_t got;
    do {
        got = read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

void close_open(int fd)
{
    if (fd >= 0)
        close(fd);
}

}  // namespace

int start_child(const child_words &w, const char *port, const char *label, station_child *c, char *why,
                size_t why_bytes)
{
    const char *argv[child_args_max];
    char wait[12];
    // Its number is known once the pipe is made.
    char events_fd[fd_text_bytes] = "";
    build_args(w, port, label, wait, events_fd, argv);
    c->log = -1;
    if (w.log_dir != nullptr && (c->log = open_log(w.log_dir, port, why, why_bytes)) < 0)
        return -1;
    int pipe_fds[2] = {-1, -1};
    int event_fds[2] = {-1, -1};
    int null_in = -1;
    c->pid = -1;
    if (pipe2(pipe_fds, O_CLOEXEC) == 0 && pipe2(event_fds, O_CLOEXEC) == 0 &&
        (null_in = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
        snprintf(events_fd, sizeof events_fd, "%d", event_fds[1]);
        c->pid = fork();
    }
    if (c->pid == 0)
        exec_run(const_cast<char *const *>(argv), pipe_fds[1], null_in, event_fds[1]);
    if (c->pid < 0)
        snprintf(why, why_bytes, "cannot start the run: %s", strerror(errno));
    close_open(pipe_fds[1]);
    close_open(event_fds[1]);
    close_open(null_in);
    if (c->pid < 0) {
        close_open(pipe_fds[0]);
        close_open(event_fds[0]);
        close_open(c->log);
        return -1;
    }
    c->out = pipe_fds[0];
    c->events = event_fds[0];
    fcntl(c->out, F_SETFL, O_NONBLOCK);
    fcntl(c->events, F_SETFL, O_NONBLOCK);
    return 0;
}

ssize_t read_child(station_child *c, char *buf, size_t n)
{
    ssize_t got = read_retried(c->out, buf, n);
    if (got < 0)
        return -1;
    // The log takes the run's bytes as they came; a full disk costs the log,
    // never the run.
    if (c->log >= 0)
        write_whole(c->log, buf, static_cast<size_t>(got));
    return got;
}

ssize_t read_events(station_child *c, char *buf, size_t n)
{
    ssize_t got = read_retried(c->events, buf, n);
    if (got == 0) {
        close(c->events);
        c->events = -1;
    }
    return got;
}

run_end reap_child(station_child *c)
{
    int status = 0;
    pid_t got = -1;
    for (int i = 0; i < reap_attempts_max; i++) {
        got = waitpid(c->pid, &status, 0);
        if (got >= 0 || errno != EINTR)
            break;
    }
    close(c->out);
    close_open(c->events);
    close_open(c->log);
    bool known = got == c->pid;
    c->out = c->events = c->log = -1;
    c->pid = -1;
    if (known && WIFEXITED(status))
        return run_end{end_kind::exited, WEXITSTATUS(status)};
    if (known && WIFSIGNALED(status))
        return run_end{end_kind::killed, WTERMSIG(status)};
    return run_end{end_kind::unknown, 0};
}

int shell_status(const run_end &e)
{
    if (e.kind == end_kind::unknown)
        return -1;
    return e.kind == end_kind::killed ? 128 + e.code : e.code;
}

void signal_child(const station_child &c, int sig)
{
    if (c.pid > 0)
        kill(c.pid, sig);
}

void allow_open_files_for_runs()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
