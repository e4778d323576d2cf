// The size of an image file as the file system reports it.
#pragma once

#include <cstdint>

// All ones when stat fails: a value no byte count read from a file can equal.
uint64_t get_file_size(const char *path);
