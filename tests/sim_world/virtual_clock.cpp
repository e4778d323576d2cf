// The unit tests' clock: a pause of the tool advances virtual time and is
// recorded between the transfers it separates.
#include "device/pause.h"
#include "sim_device.h"

void pause_ms(uint32_t ms)
{
    sim::advance(ms);
}
