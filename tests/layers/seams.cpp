// The seams: the only functions a room may leave open, each filled on purpose
// by the program that links it (the tool with the real ones, the tests with
// the simulated world's). Here as stubs, so that a room linked alone with
// them and the rooms below it resolves everything else, or fails to link.
#include "ledger/pause.h"
#include "device/sysfs_dir.h"
#include "process/die_by_signal.h"
#include "hold/lock_dir.h"

// The clock: the real one sleeps, the tests' is virtual.
void pause_ms(uint32_t) {}
uint64_t now_ms()
{
    return 0;
}
// The sysfs root the serial numbers are read from.
const char *usb_sysfs_dir()
{
    return "";
}
// The directory of the ports' locks.
const char *lock_dir()
{
    return "";
}
// The end by a signal, which a test in process must not take for real.
void die_by_signal(int) {}

int main()
{
    return 0;
}
