// Stands in for the C library's read(2), write(2), fsync(2), flock(2) and
// getrandom(2) in the test binary, so that a test can act between two of the
// tool's reads or just before a lock, make a read, a write or a sync fail as
// a full or failing disk would, or know the random names the tool will try.
#include <functional>
#include <sys/syscall.h>
#include <unistd.h>

namespace file_hooks {
std::function<ssize_t(int fd, ssize_t result)> after_read;
std::function<ssize_t(int fd, ssize_t result)> after_write;
std::function<int(int fd, int result)> after_fsync;
std::function<void(int fd)> before_flock;
std::function<void(void *buf, size_t n)> after_getrandom;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    ssize_t r = syscall(SYS_read, fd, buf, count);
    return file_hooks::after_read ? file_hooks::after_read(fd, r) : r;
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    ssize_t r = syscall(SYS_write, fd, buf, count);
    return file_hooks::after_write ? file_hooks::after_write(fd, r) : r;
}

extern "C" int fsync(int fd)
{
    int r = static_cast<int>(syscall(SYS_fsync, fd));
    return file_hooks::after_fsync ? file_hooks::after_fsync(fd, r) : r;
}

extern "C" int flock(int fd, int operation)
{
    if (file_hooks::before_flock)
        file_hooks::before_flock(fd);
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

extern "C" ssize_t getrandom(void *buf, size_t n, unsigned int flags)
{
    ssize_t r = syscall(SYS_getrandom, buf, n, flags);
    if (r == static_cast<ssize_t>(n) && file_hooks::after_getrandom)
        file_hooks::after_getrandom(buf, n);
    return r;
}
