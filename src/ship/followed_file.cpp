// Following a record file: reading whole lines from a checkpoint on, and
// noticing the file's rotation. The station appends whole lines under a
// lock, so a line without its newline is one being written, or one cut by
// a power loss; it waits until its newline comes.
#include "ship/followed_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
bool is_checkpoint_file(int fd, const struct stat &st, const checkpoint &cp)
{
    if (static_cast<uint64_t>(st.st_dev) != cp.dev || static_cast<uint64_t>(st.st_ino) != cp.ino)
        return false;
    std::string head = head_of(fd);
    return head.compare(0, cp.head.size(), cp.head) == 0 && head.size() >= cp.head.size();
}

void take(followed_file *f, int fd, const struct stat &st, uint64_t offset)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->offset = offset;
    f->head = head_of(fd);
}

// The file of the checkpoint, renamed in path's folder (records.jsonl.1),
// or -1.
int find_renamed(const std::string &path, const checkpoint &cp, struct stat *st)
{
    std::string dir = path.substr(0, path.rfind('/') + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    struct dirent *e;
    for (unsigned n = 0; found < 0 && n < rotated_search_entries_max && (e = readdir(d)) != nullptr; n++) {
        if (e->d_ino != cp.ino)
            continue;
        int fd = open_regular((dir + e->d_name).c_str(), st);
        if (fd >= 0 && is_checkpoint_file(fd, *st, cp))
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

// The old file has been read to its last newline; bytes after it are a line
// that will never be ended, for the station writes only to the new file.
void say_rotated(const followed_file *f)
{
    struct stat old;
    if (fstat(f->fd, &old) == 0 && static_cast<uint64_t>(old.st_size) > f->offset)
        printf("zimflash-ship: %s was rotated; the old file ends in a line without its newline, skipped\n",
               f->path.c_str());
    else
        printf("zimflash-ship: %s was rotated: following the new file from its start\n", f->path.c_str());
}

}  // namespace

int follow_start(const char *state_dir, const char *path, followed_file *f)
{
    f->fd = -1;
    f->offset = 0;
    f->said_missing = false;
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
    struct stat st;
    int fd = open_regular(f->path.c_str(), &st);
    if (have == 0) {
        if (fd >= 0)
            take(f, fd, st, 0);
        return 0;
    }
    if (fd >= 0 && is_checkpoint_file(fd, st, cp) && cp.offset <= static_cast<uint64_t>(st.st_size)) {
        take(f, fd, st, cp.offset);
        return 0;
    }
    struct stat old_st;
    int old_fd = find_renamed(f->path, cp, &old_st);
    if (old_fd >= 0 && cp.offset <= static_cast<uint64_t>(old_st.st_size)) {
        if (fd >= 0)
            close(fd);
        take(f, old_fd, old_st, cp.offset);
        return 0;
    }
    if (old_fd >= 0)
        close(old_fd);
    // The checkpoint's file is gone, or was truncated: what is at path now is
    // new, and read from its start.
    if (fd >= 0)
        take(f, fd, st, 0);
    return 0;
}

int follow_read(followed_file *f, line_batch *b)
{
    b->lines.clear();
    b->line_offsets.clear();
    b->end = f->offset;
    b->unreadable = 0;
    if (f->fd < 0)
        return 0;
    static std::string buf(batch_bytes_max, '\0');
    ssize_t n = pread(f->fd, buf.data(), batch_bytes_max, static_cast<off_t>(f->offset));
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
        add_line(b, p, static_cast<size_t>(nl - p), f->offset + static_cast<uint64_t>(p - buf.data()));
        p = nl + 1;
        lines++;
    }
    b->end = f->offset + static_cast<uint64_t>(p - buf.data());
    return 0;
}

int follow_rotation(followed_file *f)
{
    struct stat st;
    if (f->fd >= 0) {
        if (fstat(f->fd, &st) != 0) {
            printf("zimflash-ship: %s cannot be read: %s\n", f->path.c_str(), strerror(errno));
            return -1;
        }
        if (static_cast<uint64_t>(st.st_size) < f->offset) {
            printf("zimflash-ship: %s was truncated: following it from its start\n", f->path.c_str());
            f->offset = 0;
            f->head = head_of(f->fd);
            return 1;
        }
    }
    int fd = open_regular(f->path.c_str(), &st);
    if (fd < 0) {
        if (f->fd < 0 && !f->said_missing)
            printf("zimflash-ship: %s does not exist yet: waiting for it\n", f->path.c_str());
        f->said_missing = f->fd < 0;
        return 0;
    }
    if (f->fd >= 0 && st.st_dev == f->dev && st.st_ino == f->ino) {
        close(fd);
        return 0;
    }
    if (f->fd >= 0)
        say_rotated(f);
    take(f, fd, st, 0);
    f->said_missing = false;
    return 1;
}

int follow_commit(followed_file *f, uint64_t end)
{
    f->offset = end;
    if (f->head.size() < checkpoint_head_bytes_max)
        f->head = head_of(f->fd);
    checkpoint cp = {static_cast<uint64_t>(f->dev), static_cast<uint64_t>(f->ino), end, f->head};
    return checkpoint_save(f->checkpoint, cp);
}
