// Finding another run that holds a port's lock on a file that is not the one
// at the lock path. Once an operator has removed, renamed or replaced the
// file a run holds, a new run locks another file beside the first. Every
// run writes its port into the file it holds, and looks, on every take, at
// every flock that /proc/locks lists on the lock directory's file system:
// the holder's descriptor of that device and inode shows the file whatever
// its name now is. The directory's own device and inode in the text keep
// apart the locks of another directory, such as a container's /run.
#include "hold/lock_holders.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *deleted_mark = " (deleted)";
// A tag is one short line; more than this in a lock file is no tag.
constexpr size_t tag_bytes_max = 128;
// Never blocks, never takes a terminal: the holder's descriptor has been
// checked to be a regular file, but it may be replaced before the open.
constexpr int peek_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct held_file {
    dev_t dev;
    ino_t ino;
};

bool same_file(const struct stat &st, const held_file &f)
{
    return S_ISREG(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino;
}

// The file's first bytes, up to tag_bytes_max.
std::string head_of(int fd)
{
    char buf[tag_bytes_max];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the file opened at name (relative to at_fd; a /proc link is
// followed) is f and holds tag.
bool holds_tag(int at_fd, const char *name, int flags, const held_file &f, const std::string &tag)
{
    int fd = openat(at_fd, name, flags);
    if (fd < 0)
        return false;
    struct stat st;
    bool holds = fstat(fd, &st) == 0 && same_file(st, f) && head_of(fd) == tag;
    close(fd);
    return holds;
}

bool names_path(int at_fd, const char *name, const char *path)
{
    char target[4096];
    ssize_t n = readlinkat(at_fd, name, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    size_t len = strlen(path);
    return strncmp(target, path, len) == 0 && (target[len] == '\0' || strcmp(target + len, deleted_mark) == 0);
}

// Whether process pid's descriptor of f is this port's lock: 1, 0, or -1
// when its descriptors cannot be read (another user's process).
int holder_holds_port(int pid, const held_file &f, const char *path, const std::string &tag)
{
    char fd_dir[32];
    snprintf(fd_dir, sizeof fd_dir, "/proc/%d/fd", pid);
    DIR *d = opendir(fd_dir);
    if (d == nullptr)
        return -1;
    int holds = 0;
    for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !same_file(st, f))
            continue;
        holds = names_path(dirfd(d), e->d_name, path) || holds_tag(dirfd(d), e->d_name, peek_flags, f, tag);
        break;
    }
    closedir(d);
    return holds;
}

// The lock directory's entries by inode, read once per take.
struct dir_entry {
    ino_t ino;
    std::string name;
};

std::vector<dir_entry> entries_of(int dir_fd)
{
    std::vector<dir_entry> entries;
    int fd = dup(dir_fd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return entries;
    }
    rewinddir(d);
    for (const dirent *e = readdir(d); e != nullptr; e = readdir(d))
        entries.push_back({e->d_ino, e->d_name});
    closedir(d);
    return entries;
}

// Whether the held file f is this port's lock: 1, 0, or -1 when it cannot
// be decided. A file still in the directory, under any name, is known by its
// tag there; only one removed from it, or renamed out of it, is looked for
// among the holder's descriptors, which a user may read of his own
// processes alone.
int holds_port(int dir_fd, const std::vector<dir_entry> &entries, int pid, const held_file &f, const char *path,
               const std::string &tag)
{
    for (const dir_entry &e : entries) {
        if (e.ino == f.ino)
            return holds_tag(dir_fd, e.name.c_str(), peek_flags | O_NOFOLLOW, f, tag) ? 1 : 0;
    }
    return holder_holds_port(pid, f, path, tag);
}

}  // namespace

std::string lock_tag(const char *port, const struct stat &dir_st)
{
    char text[tag_bytes_max];
    snprintf(text, sizeof text, "zimflash port %s dir %u:%u:%llu\n", port, major(dir_st.st_dev), minor(dir_st.st_dev),
             static_cast<unsigned long long>(dir_st.st_ino));
    return text;
}

void write_lock_tag(int fd, const struct stat &st, const std::string &tag)
{
    if (st.st_nlink != 1 || head_of(fd) == tag)
        return;
    // The file is locked by this run and is a regular file of the lock
    // directory alone, so nobody else's bytes are overwritten.
    if (ftruncate(fd, 0) == 0)
        (void)!pwrite(fd, tag.data(), tag.size(), 0);
}

bool port_held_elsewhere(int dir_fd, const char *path, const std::string &tag, const struct stat &own_st)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return false;
    bool held = false;
    bool listed = false;
    std::vector<dir_entry> entries;
    char line[256];
    while (!held && fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; a waiter's line has "->" for its kind.
        char kind[16];
        int pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major_no, &minor_no, &ino) != 5)
            continue;
        held_file f{makedev(major_no, minor_no), static_cast<ino_t>(ino)};
        if (strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == getpid() || f.dev != own_st.st_dev ||
            f.ino == own_st.st_ino)
            continue;
        if (!listed)
            entries = entries_of(dir_fd);
        listed = true;
        held = holds_port(dir_fd, entries, pid, f, path, tag) > 0;
    }
    fclose(locks);
    return held;
}
