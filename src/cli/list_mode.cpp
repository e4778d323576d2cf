// The listing from the command line: it opens nothing, so nothing stops it.
#include "cli/list_mode.h"

#include "cli/run_end.h"
#include "port/device_list.h"

int list_mode(const options &)
{
    return end_run(list_devices(), nullptr);
}
