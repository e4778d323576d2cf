// Following a record file: reading whole lines from a checkpoint on, and
// noticing the file's rotation. The station appends whole lines under a
// lock, so a line without its newline is one being written, or one cut by
// a power loss; it waits until its newline comes.
#include "ship/followed_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ship/checkpoint.h"

namespace {

// A batch: enough lines for one transaction to be worth its commit, and a
// bound on the shipper's memory whatever the backlog.
constexpr size_t batch_bytes_max = 1u << 20;
constexpr size_t batch_lines_max = 2000;
// A record is a few hundred bytes; a longer "line" is not one, and is
// skipped in pieces of this size.
constexpr size_t line_bytes_max = 64u << 10;
// Entries looked at beside the file for the one its checkpoint names, after
// a rotation while the shipper was down.
constexpr unsigned rotated_search_entries_max = 10000;
// The longest a run holds the record file open before it appends: --wait's
// 3600 s for the device and as long again after its boot download, and the
// update itself; the file before a rotation is followed that long after it
// last grew.
constexpr uint64_t previous_linger_ms = (2 * 3600 + 600) * 1000ull;

int open_regular(const char *path, struct stat *st)
{
    // O_NONBLOCK: a FIFO planted at the path is refused, never waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string head_of(int fd)
{
    char bytes[checkpoint_head_bytes_max];
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
}

// The checkpoint's file is the one at fd when it is the same inode and
// starts with the same bytes, which it keeps since it is only appended to.
bool is_place_file(int fd, const struct stat &st, const file_place &p)
{
    if (static_cast<uint64_t>(st.st_dev) != p.dev || static_cast<uint64_t>(st.st_ino) != p.ino ||
        p.offset > static_cast<uint64_t>(st.st_size))
        return false;
    std::string head = head_of(fd);
    return head.size() >= p.head.size() && head.compare(0, p.head.size(), p.head) == 0;
}

void take(file_part *part, int fd, const struct stat &st, uint64_t offset, uint64_t now_ms)
{
    if (part->fd >= 0)
        close(part->fd);
    *part = {fd, st.st_dev, st.st_ino, offset, head_of(fd), now_ms};
}

void drop(file_part *part)
{
    if (part->fd >= 0)
        close(part->fd);
    *part = file_part();
}

// The file of a checkpoint's place in path's folder, as it is (at path) or
// renamed (records.jsonl.1), or -1.
int find_place(const std::string &path, const file_place &p, struct stat *st)
{
    int fd = open_regular(path.c_str(), st);
    if (fd >= 0 && is_place_file(fd, *st, p))
        return fd;
    if (fd >= 0)
        close(fd);
    std::string dir = path.substr(0, path.rfind('/') + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    struct dirent *e;
    for (unsigned n = 0; found < 0 && n < rotated_search_entries_max && (e = readdir(d)) != nullptr; n++) {
        if (e->d_ino != p.ino)
            continue;
        fd = open_regular((dir + e->d_name).c_str(), st);
        if (fd >= 0 && is_place_file(fd, *st, p))
            found = fd;
        else if (fd >= 0)
            close(fd);
    }
    closedir(d);
    return found;
}

bool is_record(const char *line, size_t n)
{
    nlohmann::json j = nlohmann::json::parse(line, line + n, nullptr, false);
    return j.is_object();
}

void add_line(line_batch *b, const char *line, size_t n, uint64_t at)
{
    if (n == 0)
        return;
    if (!is_record(line, n)) {
        b->unreadable++;
        return;
    }
    b->lines.append(line, n);
    b->lines += '\n';
    b->line_offsets.push_back(at);
}

file_place place_of(const file_part &part)
{
    return {static_cast<uint64_t>(part.dev), static_cast<uint64_t>(part.ino), part.offset, part.head};
}

uint64_t now_monotonic_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

}  // namespace

int follow_start(const char *state_dir, const char *path, followed_file *f)
{
    if (path[0] == '/') {
        f->path = path;
    } else {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            printf("zimflash-ship: %s: the current folder is unknown: %s\n", path, strerror(errno));
            return -1;
        }
        f->path = std::string(cwd) + "/" + path;
    }
    if (checkpoint_path(state_dir, f->path, &f->checkpoint) < 0)
        return -1;
    checkpoint cp;
    int have = checkpoint_load(f->checkpoint, &cp);
    if (have < 0)
        return -1;
    uint64_t now = now_monotonic_ms();
    struct stat st;
    int fd;
    if (have > 0 && cp.has_previous && (fd = find_place(f->path, cp.previous, &st)) >= 0)
        take(&f->previous, fd, st, cp.previous.offset, now);
    // The checkpoint's file, wherever it is now: a file at path that is
    // another is taken as the rotation after it, once it is read to its end.
    if (have > 0 && (fd = find_place(f->path, cp.current, &st)) >= 0) {
        take(&f->current, fd, st, cp.current.offset, now);
        return 0;
    }
    // No checkpoint, or its file is gone or was truncated: what is at path
    // now is read from its start.
    fd = open_regular(f->path.c_str(), &st);
    if (fd >= 0)
        take(&f->current, fd, st, 0, now);
    return 0;
}

int follow_read(const followed_file *f, file_part *part, line_batch *b)
{
    b->lines.clear();
    b->line_offsets.clear();
    b->end = part->offset;
    b->unreadable = 0;
    if (part->fd < 0)
        return 0;
    static std::string buf(batch_bytes_max, '\0');
    ssize_t n = pread(part->fd, buf.data(), batch_bytes_max, static_cast<off_t>(part->offset));
    if (n < 0) {
        printf("zimflash-ship: %s cannot be read: %s\n", f->path.c_str(), strerror(errno));
        return -1;
    }
    const char *p = buf.data();
    const char *stop = p + n;
    size_t lines = 0;
    while (p < stop && lines < batch_lines_max) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(stop - p)));
        if (nl == nullptr) {
            // No newline yet: a line being written, unless it is longer than
            // any record, which is skipped as unreadable.
            if (static_cast<size_t>(stop - p) >= line_bytes_max) {
                b->unreadable++;
                p = stop;
            }
            break;
        }
        add_line(b, p, static_cast<size_t>(nl - p), part->offset + static_cast<uint64_t>(p - buf.data()));
        p = nl + 1;
        lines++;
    }
    b->end = part->offset + static_cast<uint64_t>(p - buf.data());
    return 0;
}

namespace {

// 1 when the followed file was truncated (its first bytes are no longer those
// it had, or it is shorter than the offset reached): it is read again from
// its start; 0 when it was not, -1 after the one line.
int check_truncated(followed_file *f)
{
    struct stat st;
    file_part &cur = f->current;
    if (fstat(cur.fd, &st) != 0) {
        printf("zimflash-ship: %s cannot be read: %s\n", f->path.c_str(), strerror(errno));
        return -1;
    }
    std::string head = head_of(cur.fd);
    bool rewritten = head.size() < cur.head.size() || head.compare(0, cur.head.size(), cur.head) != 0;
    if (static_cast<uint64_t>(st.st_size) >= cur.offset && !rewritten)
        return 0;
    printf("zimflash-ship: %s was truncated: following it from its start\n", f->path.c_str());
    cur.offset = 0;
    cur.head = head_of(cur.fd);
    return 1;
}

// A new file at the path: the one followed so far is kept to its end as the
// previous one, and the new one is followed from its start.
void switch_to(followed_file *f, int fd, const struct stat &st)
{
    file_part &cur = f->current;
    uint64_t now = now_monotonic_ms();
    if (cur.fd >= 0) {
        if (f->previous.fd >= 0)
            printf("zimflash-ship: %s was rotated again: the file before the last rotation is no longer "
                   "followed\n",
                   f->path.c_str());
        else
            printf("zimflash-ship: %s was rotated: following the new file from its start\n", f->path.c_str());
        drop(&f->previous);
        f->previous = cur;
        f->previous.grew_ms = now;
        cur = file_part();
    }
    take(&cur, fd, st, 0, now);
    f->said_missing = false;
}

}  // namespace

int follow_rotation(followed_file *f)
{
    file_part &cur = f->current;
    if (cur.fd >= 0) {
        int truncated = check_truncated(f);
        if (truncated != 0)
            return truncated;
    }
    struct stat st;
    int fd = open_regular(f->path.c_str(), &st);
    if (fd < 0) {
        if (cur.fd < 0 && !f->said_missing)
            printf("zimflash-ship: %s does not exist yet: waiting for it\n", f->path.c_str());
        f->said_missing = cur.fd < 0;
        return 0;
    }
    if (cur.fd >= 0 && st.st_dev == cur.dev && st.st_ino == cur.ino) {
        close(fd);
        return 0;
    }
    switch_to(f, fd, st);
    return 1;
}

int follow_retire(followed_file *f)
{
    file_part &prev = f->previous;
    if (prev.fd < 0 || now_monotonic_ms() - prev.grew_ms < previous_linger_ms)
        return 0;
    struct stat st;
    if (fstat(prev.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > prev.offset)
        printf("zimflash-ship: %s: the file before its rotation ends in a line without its newline, skipped\n",
               f->path.c_str());
    drop(&prev);
    return follow_commit(f, &f->current, f->current.offset);
}

int follow_commit(followed_file *f, file_part *part, uint64_t end)
{
    if (end != part->offset)
        part->grew_ms = now_monotonic_ms();
    part->offset = end;
    if (part->fd >= 0 && part->head.size() < checkpoint_head_bytes_max)
        part->head = head_of(part->fd);
    checkpoint cp = {place_of(f->current), f->previous.fd >= 0, place_of(f->previous)};
    return checkpoint_save(f->checkpoint, cp);
}
