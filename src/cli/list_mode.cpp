// The listing from the command line: it opens nothing, so nothing stops it.
#include "cli/list_mode.h"

#include "cli/run_end.h"
#include "hold/keep_identities.h"

int list_mode(const options &)
{
    return end_run(list_devices(), nullptr);
}
