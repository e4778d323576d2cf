// Replacing a file by rename: root writes it where others may reach.
#include "common/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/write_whole.h"

namespace {

// A temporary file that a killed writer left is removed once and made anew;
// if something is planted there again at once, this write gives up.
constexpr int temp_create_attempts = 2;
constexpr int temp_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Read by a collector that runs as a user of its own.
constexpr mode_t replaced_file_mode = 0644;

// ".NAME.tmp" in path's directory: a rename never crosses file systems, and
// a collector reading "*.prom" never takes it.
int temp_path_of(const char *path, char *out, size_t out_bytes)
{
    const char *slash = strrchr(path, '/');
    int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    const char *name = slash == nullptr ? path : slash + 1;
    int n = snprintf(out, out_bytes, "%.*s.%s.tmp", dir_len, path, name);
    if (n < 0 || static_cast<size_t>(n) >= out_bytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int create_temp(const char *temp)
{
    int fd = -1;
    for (int i = 0; i < temp_create_attempts && fd < 0; i++) {
        fd = open(temp, temp_flags, replaced_file_mode);
        if (fd < 0 && (errno != EEXIST || unlink(temp) < 0))
            return -1;
    }
    return fd;
}

int fill(int fd, const void *bytes, size_t n)
{
    if (write_whole(fd, bytes, n) != n || fsync(fd) < 0)
        return -1;
    return 0;
}

}  // namespace

int replace_file(const char *path, const void *bytes, size_t n)
{
    char temp[4096];
    if (temp_path_of(path, temp, sizeof temp) < 0)
        return -1;
    int fd = create_temp(temp);
    if (fd < 0)
        return -1;
    int ret = fill(fd, bytes, n);
    int saved = errno;
    if (close(fd) < 0 && ret == 0) {
        ret = -1;
        saved = errno;
    }
    if (ret == 0 && rename(temp, path) < 0) {
        ret = -1;
        saved = errno;
    }
    if (ret < 0) {
        unlink(temp);
        errno = saved;
    }
    return ret;
}
