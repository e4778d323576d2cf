// Locks by port: an flock on a regular file named after the port in the lock
// directory. The kernel drops the lock when the process exits however it
// ends, so a killed run never leaves a port locked. The tool runs as root, so
// nothing that a user who may not update the device could put there is ever
// followed, waited on or locked: the directory is writable by root and the
// udev rule's group only, and the lock is only ever a regular file in it.
#include "hold/port_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "hold/lock_dir.h"
#include "hold/lock_holders.h"

namespace {

int held_fd = -1;
usb_port held;

// The group the udev rule opens the device to: its members update without
// sudo, so they lock too. Without that group only root can update, and the
// directory goes to root's group.
constexpr const char *lock_group = "plugdev";
constexpr uid_t root_uid = 0;
constexpr gid_t root_gid = 0;
// Set-group-ID, so that every lock file in it belongs to the group as well;
// nothing for others, who cannot even look inside.
constexpr mode_t lock_dir_mode = 02770;
constexpr mode_t lock_file_mode = 0660;

// No O_CREAT on its own: an O_EXCL create distinguishes the file this run made (and
// may open to the group) from one that was there. Two runs creating it at
// once race, and one removing it may come between; the loser opens the
// winner's file on its next attempt. 3 attempts, no pause between them.
constexpr int lock_open_attempts = 3;

// A file locked and then found replaced at its path is locked again, the
// new one this time; a directory whose file changes under every lock is
// being fought over, and the run gives up.
constexpr int lock_again_attempts = 3;

constexpr int lock_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Never blocks (a FIFO), never follows a link, never takes a terminal.
// Opened for writing, to hold the port's tag; read-only where root's touch
// left a file the group may not write, which then locks without one.
constexpr int lock_file_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int lock_file_read_flags = (lock_file_flags & ~O_ACCMODE) | O_RDONLY;

int refuse(const char *port, const char *path, const char *why)
{
    say_format("Cannot lock port %s (%s): %s\n", port, path, why);
    facts_failed(run_failure::lock_failed);
    return -1;
}

// What stands at path (relative to at_fd) when it is not of the type
// wanted, S_IFDIR or S_IFREG; errno's text for err else.
const char *not_wanted(int at_fd, const char *path, mode_t wanted, int err)
{
    struct stat st;
    if (fstatat(at_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) == wanted)
        return strerror(err);
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    return wanted == S_IFDIR ? "not a directory" : "not a regular file";
}

// A new directory: private until it is root's and the group's, its owner
// and mode set on the descriptor of the directory this run made.
int make_lock_dir(const char *dir)
{
    bool made = mkdir(dir, 0700) == 0;
    if (!made && errno != EEXIST)
        return -1;
    int fd = open(dir, lock_dir_flags);
    if (fd < 0 || !made)
        return fd;
    const group *g = getgrnam(lock_group);
    if (fchown(fd, root_uid, g != nullptr ? g->gr_gid : root_gid) != 0 || fchmod(fd, lock_dir_mode) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The lock directory, or -1 after one line: only a directory owned by root
// (or by whoever runs the tool) that others cannot write.
int open_lock_dir(const char *port)
{
    const char *dir = lock_dir();
    int fd = open(dir, lock_dir_flags);
    if (fd < 0 && errno == ENOENT) {
        if (geteuid() != root_uid)
            return refuse(port, dir, "missing; run zimflash once as root to make it");
        fd = make_lock_dir(dir);
    }
    if (fd < 0)
        return refuse(port, dir, not_wanted(AT_FDCWD, dir, S_IFDIR, errno));
    struct stat st;
    const char *why = fstat(fd, &st) != 0                               ? strerror(errno)
                      : !S_ISDIR(st.st_mode)                            ? "not a directory"
                      : st.st_uid != root_uid && st.st_uid != geteuid() ? "owned by another user"
                      : (st.st_mode & S_IWOTH) != 0                     ? "writable by others"
                                                                        : nullptr;
    if (why == nullptr)
        return fd;
    close(fd);
    return refuse(port, dir, why);
}

// The lock file, made when there is none (*made then); -1 with errno set.
int open_or_make(int dir_fd, const char *name, bool *made)
{
    for (int i = 0; i < lock_open_attempts; i++) {
        int fd = openat(dir_fd, name, lock_file_flags | O_CREAT | O_EXCL, lock_file_mode);
        *made = fd >= 0;
        if (fd >= 0) {
            // The umask would keep the group out.
            fchmod(fd, lock_file_mode);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = openat(dir_fd, name, lock_file_flags);
        if (fd < 0 && errno == EACCES)
            fd = openat(dir_fd, name, lock_file_read_flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    return -1;
}

// The lock file at name in the directory, or -1 after one line naming its path.
int open_lock_file(int dir_fd, const char *port, const char *name, const char *path, bool *made)
{
    int fd = open_or_make(dir_fd, name, made);
    if (fd < 0)
        return refuse(port, path, not_wanted(dir_fd, name, S_IFREG, errno));
    struct stat st;
    const char *why = fstat(fd, &st) != 0 ? strerror(errno) : !S_ISREG(st.st_mode) ? "not a regular file" : nullptr;
    if (why == nullptr)
        return fd;
    close(fd);
    return refuse(port, path, why);
}

int busy(const char *port)
{
    say_format("Port %s is busy: another zimflash is updating the device there\n", port);
    facts_failed(run_failure::port_busy);
    return -1;
}

// Whether the locked fd is still the file at name: between this run's open
// and its flock, the file may have been unlinked (an operator cleaning the
// directory) and another made and locked in its place.
bool still_at_path(int dir_fd, const char *name, int fd, struct stat *held_st)
{
    struct stat at;
    return fstat(fd, held_st) == 0 && fstatat(dir_fd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
           held_st->st_dev == at.st_dev && held_st->st_ino == at.st_ino;
}

// The lock file, locked, and still the one at its path, with no other run
// holding the port's lock on a file removed or renamed from there; -1 after
// one line.
int lock_at_path(int dir_fd, const char *port, const char *name, const char *path)
{
    struct stat dir_st;
    if (fstat(dir_fd, &dir_st) != 0)
        return refuse(port, lock_dir(), strerror(errno));
    const std::string tag = lock_tag(port, dir_st);
    for (int i = 0; i < lock_again_attempts; i++) {
        bool made = false;
        int fd = open_lock_file(dir_fd, port, name, path, &made);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? busy(port) : refuse(port, path, strerror(err));
        }
        struct stat st;
        if (!still_at_path(dir_fd, name, fd, &st)) {
            close(fd);
            continue;
        }
        // Tagged before the look, so that a run starting beside this one
        // while it looks finds this file for what it is, under any name.
        write_lock_tag(fd, st, tag);
        if (port_held_elsewhere(dir_fd, path, tag, st)) {
            // A file this run made goes again, so that the next run makes
            // it too rather than holding a port that is taken.
            if (made)
                unlinkat(dir_fd, name, 0);
            close(fd);
            return busy(port);
        }
        return fd;
    }
    return refuse(port, path, "replaced each time it was locked");
}

}  // namespace

int hold_port(const usb_port &port)
{
    if (held_fd >= 0 && same_port(held, port))
        return 0;
    release_port();
    char text[port_text_bytes], name[64], path[256];
    format_port(port, text);
    snprintf(name, sizeof name, "zimflash-%s.lock", text);
    snprintf(path, sizeof path, "%s/%s", lock_dir(), name);
    int dir_fd = open_lock_dir(text);
    if (dir_fd < 0)
        return -1;
    int fd = lock_at_path(dir_fd, text, name, path);
    close(dir_fd);
    if (fd < 0)
        return -1;
    held_fd = fd;
    held = port;
    return 0;
}

void release_port()
{
    if (held_fd >= 0)
        close(held_fd);
    held_fd = -1;
}
