// The run's events as JSON Lines: nlohmann-json builds each object, and each
// line goes out in one piece, so that a reader never sees half an event.
// The device's work never waits on a reader: an event waits a little for
// room, then is dropped and counted, and the next that gets through says
// how many were lost.
#include "cli/progress_out.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_whole.h"
#include "ledger/pause.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "ledger/run_words.h"
#include "ledger/say.h"

namespace {

using json = nlohmann::ordered_json;

// A reader that stops reading costs each event 50 ms at most, and only the
// first of those it misses in a row: the next ones are tried once.
constexpr uint32_t event_retry_pause_ms = 10;
constexpr int event_attempts_max = 5;
// The result is the one event a front end must have: up to a second.
constexpr int result_attempts_max = 100;

int progress_fd = -1;
bool to_socket = false;
// Events dropped since the last one that got through.
uint64_t events_lost = 0;

// One try that never blocks: 1 when the line went out whole (its rest, from
// *done on), 0 when there is no room now, -1 when the reader has gone.
// The caller's descriptor keeps its flags (it may be shared, standard output
// even): a pipe that polls writable has a free buffer, which a write of
// PIPE_BUF bytes or less fills without waiting; a socket is sent to without
// waiting.
int try_write(const std::string &line, size_t *done)
{
    pollfd p{progress_fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0)
        return errno == EINTR ? 0 : -1;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return -1;
    if ((p.revents & POLLOUT) == 0)
        return 0;
    const char *rest = line.data() + *done;
    size_t left = std::min<size_t>(line.size() - *done, PIPE_BUF);
    ssize_t n = to_socket ? send(progress_fd, rest, left, MSG_DONTWAIT | MSG_NOSIGNAL) : write(progress_fd, rest, left);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    *done += static_cast<size_t>(n);
    return *done == line.size() ? 1 : 0;
}

bool send_line(const std::string &line, int attempts)
{
    size_t done = 0;
    for (int i = 0; i < attempts; i++) {
        int r = try_write(line, &done);
        if (r != 0)
            return r > 0;
        if (i + 1 < attempts)
            pause_ms(event_retry_pause_ms);
    }
    return false;
}

void write_event(json e, bool last = false)
{
    if (events_lost > 0)
        e["lost"] = events_lost;
    std::string line = e.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    int attempts = last ? result_attempts_max : events_lost > 0 ? 1 : event_attempts_max;
    // A reader that has gone costs the events, never the run.
    if (send_line(line, attempts))
        events_lost = 0;
    else
        events_lost++;
}

json phase_or_null(run_phase p)
{
    return p != run_phase::none ? json(phase_word(p)) : json(nullptr);
}

json percent_or_null(int percent)
{
    return percent >= 0 ? json(percent) : json(nullptr);
}

void send_event(const run_event &e)
{
    if (e.kind == event_kind::phase)
        write_event({{"event", "phase"}, {"phase", phase_word(e.phase)}});
    else
        write_event({{"event", "percent"}, {"phase", phase_word(e.phase)}, {"percent", e.percent}});
}

bool open_for_writing(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

bool is_file(const struct stat &st, const char *path)
{
    struct stat o;
    return path != nullptr && stat(path, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

// Which of the run's own files FD is, if it is one: the events would be
// written over the image, or into the record or the metrics.
const char *file_of_the_run(const options &opt)
{
    struct stat st;
    if (fstat(opt.progress_fd, &st) != 0)
        return nullptr;
    return is_file(st, opt.image)          ? "image"
           : is_file(st, opt.result_path)  ? "record file"
           : is_file(st, opt.metrics_path) ? "metrics file"
                                           : nullptr;
}

// A refused run printed one line, the reason, and touched nothing; a run
// that reached the flash may have printed none for its failure (a device
// that left mid-erase answers nothing), so its message comes from where it was.
json failure_words(run_result r, event_point at, const std::string &last_line)
{
    if (r == run_result::ok)
        return nullptr;
    if (r == run_result::refused)
        return last_line;
    if (r == run_result::interrupted)
        return "interrupted";
    std::string words =
        at.phase != run_phase::none ? std::string(phase_word(at.phase)) + " failed" : result_word(run_result::failed);
    return at.percent >= 0 ? words + " at " + std::to_string(at.percent) + "%" : words;
}

// The record's value for the failure: by it a station distinguishes a port
// that another process holds from a run that failed.
json reason_word(run_result r, const run_facts &f)
{
    if (r == run_result::ok)
        return nullptr;
    return r == run_result::interrupted ? "interrupted" : failure_word(f.failure);
}

}  // namespace

int progress_begin(const options &opt)
{
    progress_fd = -1;
    events_lost = 0;
    events_to(nullptr);
    if (opt.progress_fd < 0)
        return 0;
    if (!open_for_writing(opt.progress_fd)) {
        say_format("--progress-fd %d is not open for writing\n", opt.progress_fd);
        return -1;
    }
    if (const char *what = file_of_the_run(opt)) {
        say_format("--progress-fd %d is the %s\n", opt.progress_fd, what);
        return -1;
    }
    progress_fd = opt.progress_fd;
    struct stat st;
    to_socket = fstat(progress_fd, &st) == 0 && S_ISSOCK(st.st_mode);
    events_to(send_event);
    return 0;
}

void progress_end(int exit_status, int sig, const std::string &last_line, bool record_lost)
{
    if (progress_fd < 0)
        return;
    const run_facts &f = facts();
    run_result r = result_of(exit_status == 0, sig != 0, f);
    event_point at = record_lost ? event_point{run_phase::none, -1} : event_failure_point();
    write_event({{"event", "result"},
                 {"result", result_word(r)},
                 {"exit", exit_status},
                 {"phase", phase_or_null(at.phase)},
                 {"percent", percent_or_null(at.percent)},
                 {"device_state", state_word(state_of(f))},
                 {"failure", record_lost ? json(last_line) : failure_words(r, at, last_line)},
                 {"reason", reason_word(r, f)}},
                true);
    events_to(nullptr);
    progress_fd = -1;
}
