// The station's output queue: lines and frames written as far as the output
// takes them without blocking, the rest kept in order, bounded.
#include "station/station_out.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_whole.h"
#include "station/station_signals.h"

namespace {

// How the output is written without waiting on its reader.
enum class out_way : uint8_t {
    plain,   // before out_begin: write_whole to standard output, as ever
    file,    // a regular file or a block device: no reader to wait on
    own,     // a description of its own, opened non-blocking
    socket,  // send with MSG_DONTWAIT
    polled,  // the caller's description, written only when poll says it takes more
};

struct out_item {
    std::string bytes;
    size_t done = 0;   // written already: the rest goes before anything else
    bool line = true;  // counted against the bound; a frame is not
};

struct out_queue {
    out_way way = out_way::plain;
    int fd = STDOUT_FILENO;
    int own_fd = -1;
    std::deque<out_item> items;
    size_t line_bytes = 0;  // of lines kept
    size_t lost = 0;        // lines dropped since the output last took one
    bool keep_all = false;
    uint64_t stop_seen_ms = 0;  // when out_drain first saw a stop; 0: not yet
};

out_queue q;

// The drain's bound is kept on the clock its ppoll waits on.
uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// What one write(2) took: n, fewer, 0 when the output takes nothing now,
// -1 when it takes nothing ever (a closed pipe, a full disk: the item goes).
ssize_t write_some(const char *bytes, size_t n)
{
    if (q.way == out_way::polled) {
        pollfd p = {q.fd, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
            return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
    }
    ssize_t w;
    do {
        w = q.way == out_way::socket ? send(q.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(q.fd, bytes, n);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return w;
}

void drop_front()
{
    if (q.items.front().line)
        q.line_bytes -= q.items.front().bytes.size();
    q.items.pop_front();
}

// The count of lines dropped goes out in their place once the output has
// taken everything kept before them, or before the summary.
void tell_lost()
{
    if (q.lost == 0)
        return;
    char text[80];
    int n = snprintf(text, sizeof text, "%zu lines lost: standard output was not read\n", q.lost);
    q.lost = 0;
    q.items.push_back(out_item{std::string(text, static_cast<size_t>(n > 0 ? n : 0)), 0, true});
    q.line_bytes += q.items.back().bytes.size();
}

void keep(std::string bytes, bool line)
{
    if (line && (q.items.empty() || q.keep_all))
        tell_lost();
    if (line && !q.keep_all && (q.lost > 0 || q.line_bytes + bytes.size() > out_waiting_bytes_max)) {
        q.lost++;
        return;
    }
    q.line_bytes += line ? bytes.size() : 0;
    q.items.push_back(out_item{std::move(bytes), 0, line});
}

void put(const char *bytes, size_t n, bool line)
{
    if (q.way == out_way::plain) {
        write_whole(STDOUT_FILENO, bytes, n);
        return;
    }
    keep(std::string(bytes, n), line);
    out_flush();
}

}  // namespace

void out_begin(int fd)
{
    if (q.own_fd >= 0)
        close(q.own_fd);
    q = out_queue{};
    q.fd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        q.way = out_way::file;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        q.way = out_way::socket;
        return;
    }
    // O_NONBLOCK on the caller's own description would reach the shell that
    // shares the terminal, and stay there if the station is killed: the
    // station opens the same pipe or terminal again, for itself alone.
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    q.own_fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    q.way = q.own_fd >= 0 ? out_way::own : out_way::polled;
    q.fd = q.own_fd >= 0 ? q.own_fd : fd;
}

void out_line(const char *line, size_t n)
{
    put(line, n, true);
}

void out_frame(const char *bytes, size_t n)
{
    put(bytes, n, false);
}

void out_keep_all()
{
    q.keep_all = true;
    tell_lost();
    out_flush();
}

bool out_waiting()
{
    return !q.items.empty();
}

int out_poll_fd()
{
    return q.items.empty() ? -1 : q.fd;
}

void out_flush()
{
    if (q.items.empty())
        tell_lost();
    while (!q.items.empty()) {
        out_item &it = q.items.front();
        if (it.done == it.bytes.size()) {
            drop_front();
            continue;
        }
        ssize_t w = write_some(it.bytes.data() + it.done, it.bytes.size() - it.done);
        if (w == 0)
            return;
        if (w < 0) {
            drop_front();
            continue;
        }
        it.done += static_cast<size_t>(w);
        if (it.done == it.bytes.size() && q.items.size() == 1)
            tell_lost();
    }
}

void out_drain()
{
    out_flush();
    while (!q.items.empty()) {
        uint64_t now = monotonic_ms();
        if (station_stop_signal() != 0 && q.stop_seen_ms == 0)
            q.stop_seen_ms = now;
        uint64_t until = q.stop_seen_ms + out_stop_wait_ms;
        if (q.stop_seen_ms != 0 && now >= until)
            break;
        uint64_t ms = q.stop_seen_ms != 0 ? until - now : 0;
        timespec wait = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        pollfd p = {q.fd, POLLOUT, 0};
        ppoll(&p, 1, q.stop_seen_ms != 0 ? &wait : nullptr, station_open_mask());
        out_flush();
    }
    q.items.clear();
    q.line_bytes = 0;
}
