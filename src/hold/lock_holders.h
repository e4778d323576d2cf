// Another process holding a port's lock on a file other than the one at the
// port's lock path: the lock is the file's, not its name's, so a file
// removed, renamed or linked elsewhere while a run holds it still holds the port.
#pragma once

#include <string>
#include <sys/stat.h>

// The text a lock file holds: its port and its lock directory (by device and
// inode), so that the file is known for what it is under any name, or none.
std::string lock_tag(const char *port, const struct stat &dir_st);
// Writes tag into the locked file fd when it holds something else (a file an
// older run left, or one made by touch); a file with another link is left
// as it is, never written through.
void write_lock_tag(int fd, const struct stat &st, const std::string &tag);
// Whether another process holds an flock on a file of the lock directory's
// file system that is this port's lock: one that holds tag, or that the
// holder opened at path (a run that wrote no tag). own_st names this run's
// own lock file, never counted. False when the system cannot tell (no /proc;
// a holder whose descriptors are not this user's to read, and whose file is
// no longer in the directory dir_fd).
bool port_held_elsewhere(int dir_fd, const char *path, const std::string &tag, const struct stat &own_st);
