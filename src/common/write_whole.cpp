// The one loop that writes a buffer whole, for the station's lines, its view,
// its runs' logs, the read-out's file and the runs' events.
#include "common/write_whole.h"

#include <cerrno>
#include <unistd.h>

size_t write_whole(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            errno = ENOSPC;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}
