// The unit tests' stand-ins, linked in place of the tool's own: a pause
// advances virtual time and is recorded between the transfers it separates,
// and the end by a signal is recorded instead of ending the test process.
#include "device/pause.h"
#include "device/stop.h"
#include "sim_device.h"

void pause_ms(uint32_t ms)
{
    sim::advance(ms);
}

void die_by_signal(int sig)
{
    sim::model().died_of_signal = sig;
}
