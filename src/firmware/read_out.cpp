// Saving the device's flash to a new file: a backup before an update, or a
// look at what a returned unit holds. FILE appears whole or not at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/flash_cmd.h"
#include "device/run_facts.h"
#include "firmware/image.h"
#include "firmware/readout.h"

namespace {

static_assert(flash_part_max_bytes <= image_buf_bytes);

void print_exists(const char *path)
{
    printf("File %s already exists, the read-out never overwrites a file !!!\n", path);
}

// A short write on a regular file means the file system is full.
int write_all(int fd, const uint8_t *buf, uint32_t len)
{
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// Never replaces a FILE that appeared during the read. A file system that
// cannot rename without replacing takes a hard link, which never replaces either.
int rename_new(const char *from, const char *to)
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

// Everything after the flash read: the bytes on disk before the name is.
int save(read_out *out)
{
    if (write_all(out->fd, rcv_buf, flash_part_max_bytes) < 0) {
        printf("File  %s write faild, %s !!!\n", out->path, strerror(errno));
        return -1;
    }
    if (fsync(out->fd) != 0) {
        printf("File  %s sync faild, %s !!!\n", out->path, strerror(errno));
        return -1;
    }
    int fd = out->fd;
    out->fd = -1;
    if (close(fd) != 0) {
        printf("File  %s close faild, %s !!!\n", out->path, strerror(errno));
        return -1;
    }
    if (rename_new(out->tmp_path, out->path) != 0) {
        if (errno == EEXIST)
            print_exists(out->path);
        else
            printf("File  %s rename faild, %s !!!\n", out->path, strerror(errno));
        return -1;
    }
    out->tmp_path[0] = '\0';
    return 0;
}

}  // namespace

int read_out_begin(read_out *out, const char *path)
{
    out->path = path;
    out->tmp_path[0] = '\0';
    out->fd = -1;
    struct stat st;
    if (lstat(path, &st) == 0) {
        print_exists(path);
        return -1;
    }
    // Beside FILE, so that the rename never crosses a file system; the pid
    // keeps two processes apart, O_EXCL a leftover or a planted link.
    int len = snprintf(out->tmp_path, sizeof out->tmp_path, "%s.part%d", path, static_cast<int>(getpid()));
    if (path[0] == '\0')
        errno = ENOENT;
    else if (len < 0 || static_cast<size_t>(len) >= sizeof out->tmp_path)
        errno = ENAMETOOLONG;
    else
        out->fd = open(out->tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out->fd < 0) {
        out->tmp_path[0] = '\0';
        printf("File  %s create faild, %s !!!\n", path, strerror(errno));
        return -1;
    }
    // The room is taken now, so that a full file system is found before the
    // device is read for a minute rather than after.
    int err = posix_fallocate(out->fd, 0, flash_part_max_bytes);
    if (err != 0) {
        read_out_abandon(out);
        printf("File  %s has no room for %u bytes, %s !!!\n", path, flash_part_max_bytes, strerror(err));
        return -1;
    }
    return 0;
}

int read_out_flash(read_out *out)
{
    facts_enter_phase(run_phase::check);
    set_feature_status_1();
    init_device();
    facts_enter_phase(run_phase::read_back);
    if (read_flash_region(rcv_buf, 0, flash_part_max_bytes) < 0 || save(out) < 0) {
        read_out_abandon(out);
        return -1;
    }
    printf("read successful, flash 0x00000-0x%05X saved to %s\n", flash_part_max_bytes - 1, out->path);
    return 0;
}

void read_out_abandon(read_out *out)
{
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
    if (out->tmp_path[0] != '\0')
        unlink(out->tmp_path);
    out->tmp_path[0] = '\0';
}
