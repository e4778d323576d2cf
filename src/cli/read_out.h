// A read of the device's flash into a new file, by reads alone: it never
// erases, programs or sends status signal 2.
#pragma once

#include "common/new_file.h"

// A read-out under way: FILE is written into a new file beside it, and
// appears only when all of it is on disk.
struct read_out {
    const char *path;
    new_file file;
};

// Before any USB: refuses an existing FILE and creates the temporary file
// with room for the whole read; 0, or -1 after the line that says why.
int read_out_begin(read_out *out, const char *path);
// On the open connection: status signal 1, the init sequence, flash 0x0000 to
// 0x31FFF read into the file, then the file synced, renamed to FILE, and its
// folder synced. On any failure neither file is left; 0, or -1 after one line.
int read_out_flash(read_out *out);
// Removes the temporary file of a read-out that will not take place.
void read_out_abandon(read_out *out);
