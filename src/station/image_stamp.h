// The image file as the station found it when it checked it: a file put in
// its place later is recognised by its inode, size and times, without
// reading it, when a run refuses the image.
#pragma once

#include <sys/stat.h>

struct image_stamp {
    bool known = false;  // false: the file could not be looked at
    struct stat st {};
};

image_stamp stamp_of(const char *path);
// False when either could not be looked at, or the file is another one or
// was written since.
bool same_stamp(const image_stamp &a, const image_stamp &b);
