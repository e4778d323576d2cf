// A file replaced whole: its readers see the old bytes or the new, never a
// part, and nothing planted at its name or beside it is followed or opened.
#pragma once

#include <cstddef>

// Writes n bytes into a new file ".NAME.tmp" beside path (created with
// O_EXCL|O_NOFOLLOW|O_NONBLOCK, so that a link or a FIFO there is refused,
// never followed nor waited on), syncs it and renames it over path. 0, or -1
// with errno set and no temporary file left.
int replace_file(const char *path, const void *bytes, size_t n);
