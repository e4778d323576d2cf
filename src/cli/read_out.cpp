// Saving the device's flash to a new file: a backup before an update, or a
// look at what a returned unit holds. FILE appears whole or not at all.
#include "cli/read_out.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "firmware/image.h"
#include "firmware/read_image.h"
#include "common/shown_word.h"
#include "common/write_whole.h"
#include "process/stop_signals.h"

namespace {

void print_exists(const char *path)
{
    say_format("File %s already exists, the read-out never overwrites a file !!!\n", shown(path).text);
}

// The line for a step on FILE that failed (create, write, sync, close,
// rename), with errno's reason.
int file_failed(const char *path, const char *step)
{
    int err = errno;
    say_format("File  %s %s faild, %s !!!\n", shown(path).text, step, strerror(err));
    return -1;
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

// A rename is on disk only once its directory is: FILE then survives a power
// loss that follows the tool's exit 0.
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

// The whole file under its own name, on disk; FILE is removed again when its
// name cannot be made to last, so that no exit but 0 leaves one.
int publish(read_out *out)
{
    if (rename_new(out->tmp_path, out->path) != 0) {
        if (errno != EEXIST)
            return file_failed(out->path, "rename");
        print_exists(out->path);
        return -1;
    }
    out->tmp_path[0] = '\0';
    remove_on_second_signal(nullptr);
    if (sync_folder_of(out->path) != 0) {
        file_failed(out->path, "sync");
        unlink(out->path);
        return -1;
    }
    return 0;
}

// Everything after the flash read: the bytes on disk before the name is.
int save(read_out *out)
{
    if (write_whole(out->fd, rcv_buf, flash_part_max_bytes) < flash_part_max_bytes)
        return file_failed(out->path, "write");
    if (fsync(out->fd) != 0)
        return file_failed(out->path, "sync");
    int fd = out->fd;
    out->fd = -1;
    if (close(fd) != 0)
        return file_failed(out->path, "close");
    return publish(out);
}

// Named to the stop handlers before it exists, so that no moment of the run
// leaves it behind a second signal. Should the name be taken already, the
// file the handler might remove is a leftover of a dead process of this pid.
int create_removed_on_second_signal(const char *tmp_path)
{
    remove_on_second_signal(tmp_path);
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        remove_on_second_signal(nullptr);
    return fd;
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
        facts_failed(run_failure::file_refused);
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
        out->fd = create_removed_on_second_signal(out->tmp_path);
    if (out->fd < 0) {
        out->tmp_path[0] = '\0';
        file_failed(path, "create");
        facts_failed(run_failure::file_refused);
        return -1;
    }
    // The room is taken now, so that a full file system is found before the
    // device is read for a minute rather than after.
    int err = posix_fallocate(out->fd, 0, flash_part_max_bytes);
    if (err != 0) {
        read_out_abandon(out);
        say_format("File  %s has no room for %u bytes, %s !!!\n", shown(path).text, flash_part_max_bytes,
                   strerror(err));
        facts_failed(run_failure::file_refused);
        return -1;
    }
    return 0;
}

int read_out_flash(read_out *out)
{
    if (read_flash_image(flash_part_max_bytes) < 0) {
        read_out_abandon(out);
        return -1;
    }
    if (save(out) < 0) {
        read_out_abandon(out);
        facts_failed(run_failure::file_failed);
        return -1;
    }
    say_format("read successful, flash 0x00000-0x%05X saved to %s\n", flash_part_max_bytes - 1, shown(out->path).text);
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
    remove_on_second_signal(nullptr);
}
