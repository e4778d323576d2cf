// New files beside a path, renamed into place: root writes them where a
// user of the line's group may have planted a link, a FIFO or a file at any
// name he can guess, so the temporary name is one he cannot.
#include "common/new_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_whole.h"

namespace {

// A name taken by chance, by a killed writer or by someone who plants them
// all is tried again with a new one; this many names are then enough.
constexpr int temp_name_attempts = 8;
constexpr int temp_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Private until it has its mode: nobody opens it before.
constexpr mode_t temp_create_mode = 0600;
// As mkostemp makes them: 62 letters and digits to a place, 6 places.
constexpr char name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t random_places = 6;

// ".NAME.XXXXXX" in path's directory, with new random places; -1 when it
// does not fit. A dot in front, so that a collector reading "*.prom" or an
// operator's "ls" never takes it for the file.
int random_temp(const char *path, char *out, size_t out_bytes)
{
    const char *slash = strrchr(path, '/');
    int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    const char *name = slash == nullptr ? path : slash + 1;
    unsigned char bytes[random_places];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return -1;
    char places[random_places + 1];
    for (size_t i = 0; i < random_places; i++)
        places[i] = name_letters[bytes[i] % (sizeof name_letters - 1)];
    places[random_places] = '\0';
    int n = snprintf(out, out_bytes, "%.*s.%s.%s", dir_len, path, name, places);
    if (n < 0 || static_cast<size_t>(n) >= out_bytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Never replaces a file that appeared at path meanwhile. A file system that
// cannot rename without replacing takes a hard link, which never replaces either.
int rename_no_replace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

int close_kept(new_file *f)
{
    int fd = f->fd;
    f->fd = -1;
    return fd >= 0 ? close(fd) : 0;
}

}  // namespace

int new_file_create(new_file *f, const char *path, mode_t mode)
{
    f->temp[0] = '\0';
    f->fd = -1;
    f->refused = path;
    for (int i = 0; i < temp_name_attempts; i++) {
        if (random_temp(path, f->temp, sizeof f->temp) < 0)
            break;
        f->fd = open(f->temp, temp_flags, temp_create_mode);
        if (f->fd >= 0 && fchmod(f->fd, mode) == 0)
            return 0;
        if (f->fd >= 0) {
            new_file_abandon(f);
            return -1;
        }
        if (errno != EEXIST)
            break;
        f->refused = f->temp;
    }
    int err = errno;
    if (f->refused != f->temp)
        f->temp[0] = '\0';
    errno = err;
    return -1;
}

int new_file_rename(new_file *f, const char *path, bool replace)
{
    f->refused = path;
    int ret = replace ? rename(f->temp, path) : rename_no_replace(f->temp, path);
    if (ret == 0) {
        f->temp[0] = '\0';
        return 0;
    }
    int err = errno;
    new_file_abandon(f);
    errno = err;
    return -1;
}

void new_file_abandon(new_file *f)
{
    int err = errno;
    close_kept(f);
    if (f->temp[0] != '\0')
        unlink(f->temp);
    f->temp[0] = '\0';
    errno = err;
}

mode_t with_umask(mode_t mode)
{
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

int sync_folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (len >= sizeof folder) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(folder, path, len);
        folder[len] = '\0';
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int ret = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return ret;
}

int replace_file(new_file *f, const char *path, const void *bytes, size_t n, mode_t mode)
{
    if (new_file_create(f, path, mode) < 0)
        return -1;
    errno = 0;
    if (write_whole(f->fd, bytes, n) != n || fsync(f->fd) < 0 || close_kept(f) < 0) {
        // A short write on a regular file means the file system is full.
        int err = errno == 0 ? ENOSPC : errno;
        f->refused = path;
        new_file_abandon(f);
        errno = err;
        return -1;
    }
    return new_file_rename(f, path, true);
}
