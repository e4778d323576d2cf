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

// As the user's own files are, by his umask.
constexpr mode_t read_out_mode = 0666;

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

// The whole file under its own name, on disk; FILE is removed again when its
// name cannot be made to last, so that no exit but 0 leaves one.
int publish(read_out *out)
{
    // Never over a FILE that appeared during the read.
    if (new_file_rename(&out->file, out->path, false) != 0) {
        remove_on_second_signal(nullptr);
        if (errno != EEXIST)
            return file_failed(out->path, "rename");
        print_exists(out->path);
        return -1;
    }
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
    if (write_whole(out->file.fd, rcv_buf, flash_part_max_bytes) < flash_part_max_bytes)
        return file_failed(out->path, "write");
    if (fsync(out->file.fd) != 0)
        return file_failed(out->path, "sync");
    int fd = out->file.fd;
    out->file.fd = -1;
    if (close(fd) != 0)
        return file_failed(out->path, "close");
    return publish(out);
}

}  // namespace

int read_out_begin(read_out *out, const char *path)
{
    out->path = path;
    out->file.temp[0] = '\0';
    out->file.fd = -1;
    struct stat st;
    if (lstat(path, &st) == 0) {
        print_exists(path);
        facts_failed(run_failure::file_refused);
        return -1;
    }
    // Beside FILE, so that the rename never crosses a file system. Named to
    // the stop handlers at once, so that a second signal leaves it behind
    // no more than the moment of its making.
    if (path[0] == '\0')
        errno = ENOENT;
    if (path[0] == '\0' || new_file_create(&out->file, path, with_umask(read_out_mode)) < 0) {
        file_failed(path[0] == '\0' ? path : out->file.refused, "create");
        facts_failed(run_failure::file_refused);
        return -1;
    }
    remove_on_second_signal(out->file.temp);
    // The room is taken now, so that a full file system is found before the
    // device is read for a minute rather than after.
    int err = posix_fallocate(out->file.fd, 0, flash_part_max_bytes);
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
    new_file_abandon(&out->file);
    remove_on_second_signal(nullptr);
}
