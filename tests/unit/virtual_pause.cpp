// The unit tests' clock: a pause of the tool advances virtual time and is
// recorded between the transfers it separates.
#include <functional>

#include "device/pause.h"
#include "sim_device.h"

namespace pause_hooks {
std::function<void(uint32_t ms)> on_pause;
}

void pause_ms(uint32_t ms)
{
    if (pause_hooks::on_pause)
        pause_hooks::on_pause(ms);
    sim::advance(ms);
}
