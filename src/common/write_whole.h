// Output written whole: a write cut short, or interrupted by a signal, goes
// on with the rest, so that a line or a frame never reaches its reader in two
// pieces with another's between them.
#pragma once

#include <cstddef>

// Writes n bytes of buf to fd; how many were written, fewer than n only when
// fd takes no more (a closed pipe, a full disk), which the caller gives up on,
// with errno set: a write that took nothing sets ENOSPC, for on a regular
// file it means the file system is full.
size_t write_whole(int fd, const void *buf, size_t n);
