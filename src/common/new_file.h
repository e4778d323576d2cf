// A new file beside a path, then a rename: how root writes a file where
// others may reach (a log directory the line's group can write, a metrics
// directory, a read-out's folder). Nothing planted at the name or beside it
// is ever followed, opened or waited on, and readers see the old file or the
// whole new one.
#pragma once

#include <climits>
#include <cstddef>
#include <sys/types.h>

struct new_file {
    char temp[PATH_MAX];  // the temporary name; "" once renamed or removed
    int fd;
    // After a failure: the path refused, the temporary name when every
    // name tried was taken, else the path the file was for.
    const char *refused;
};

// Creates a new file under an unpredictable name ".NAME.XXXXXX" in path's
// directory (O_EXCL|O_NOFOLLOW|O_NONBLOCK: a link or a FIFO there is
// refused, never followed nor waited on), a name taken tried again with
// another a bounded number of times, with mode exactly, whatever the umask.
// 0, or -1 with errno set and nothing left.
int new_file_create(new_file *f, const char *path, mode_t mode);
// Renames the file to path: over whatever is there, or, with replace false,
// never over anything (EEXIST); its descriptor stays as it is, open for a
// file written after, or closed by a caller who checked the close. 0, or -1
// with errno set, the file closed and removed.
int new_file_rename(new_file *f, const char *path, bool replace);
// Closes and removes a file that will not be renamed.
void new_file_abandon(new_file *f);
// The mode less the process's umask, for a file its user would make.
mode_t with_umask(mode_t mode);
// Syncs the directory that holds path: a rename, or a file made, is on disk
// only once its directory is. 0, or -1 with errno set.
int sync_folder_of(const char *path);

// The file at path replaced whole by n bytes: written into a new file beside
// it, synced, then renamed over it. 0, or -1 with errno set, f->refused
// naming the path refused, and no temporary file left.
int replace_file(new_file *f, const char *path, const void *bytes, size_t n, mode_t mode);
