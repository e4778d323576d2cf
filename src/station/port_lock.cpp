// Locks by port: an flock on a file named after the port in the lock
// directory. The kernel drops the lock when the process exits however it
// ends, so a killed run never leaves a port locked.
#include "station/port_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "station/lock_dir.h"

namespace {

int held_fd = -1;
usb_port held;

// Another user's file in a sticky directory such as /run/lock cannot be
// opened with O_CREAT (fs.protected_regular), but it can be opened as it is:
// open first, create only when there is none. Two runs creating it at once
// race; the loser opens the winner's file on its next attempt.
constexpr int lock_open_attempts = 3;

int open_lock_file(const char *path)
{
    for (int i = 0; i < lock_open_attempts; i++) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

int hold_port(const usb_port &port)
{
    if (held_fd >= 0 && same_port(held, port))
        return 0;
    release_port();
    char text[port_text_bytes], path[256];
    format_port(port, text);
    snprintf(path, sizeof path, "%s/zimflash-%s.lock", lock_dir(), text);
    int fd = open_lock_file(path);
    if (fd < 0) {
        printf("Cannot lock port %s (%s): %s\n", text, path, strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            printf("Port %s is busy: another zimflash is updating the device there\n", text);
            return -1;
        }
        printf("Cannot lock port %s (%s): %s\n", text, path, strerror(err));
        return -1;
    }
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
