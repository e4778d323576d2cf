// The image's path, checked before anything else is done.
#pragma once

// The path names a readable regular file; 0, or -1 after the line that says
// why not.
int check_image_path(const char *firmware_merge);
