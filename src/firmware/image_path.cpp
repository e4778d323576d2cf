// The image's path, checked before anything else is done: before any USB, and
// before a file is opened that could block or never end.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/image_path.h"
#include "common/shown_word.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"

namespace {

// A directory cannot be read as an image, a FIFO would block the first read
// until someone writes, and /dev/zero never ends: only a regular file is an image.
bool is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int check_image_path(const char *firmware_merge)
{
    if (access(firmware_merge, F_OK) != 0)
        say_format("File %s does not exist\n", shown(firmware_merge).text);
    else if (access(firmware_merge, R_OK) != 0)
        say_format("File %s is not readable\n", shown(firmware_merge).text);
    else if (!is_regular_file(firmware_merge))
        say_format("File %s is not a regular file\n", shown(firmware_merge).text);
    else
        return 0;
    facts_failed(run_failure::image_refused);
    return -1;
}
