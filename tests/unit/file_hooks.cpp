// Stands in for the C library's read(2) in the test binary, so that a test can
// act between two of the tool's reads, or make one of them fail.
#include <functional>
#include <sys/syscall.h>
#include <unistd.h>

namespace file_hooks {
std::function<ssize_t(int fd, ssize_t result)> after_read;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    ssize_t r = syscall(SYS_read, fd, buf, count);
    return file_hooks::after_read ? file_hooks::after_read(fd, r) : r;
}
