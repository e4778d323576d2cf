// The image file's size, which the image's loading checks its bytes against.
#include "firmware/file_size.h"

#include <sys/stat.h>

uint64_t get_file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(st.st_size);
}
