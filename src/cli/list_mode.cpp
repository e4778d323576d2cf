// The listing from the command line: it opens nothing, so nothing stops it.
#include "firmware/list_mode.h"

#include "firmware/run_end.h"
#include "station/device_list.h"

int list_mode(const options &)
{
    return end_run(list_devices(), nullptr);
}
