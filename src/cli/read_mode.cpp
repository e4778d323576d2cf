// --read from the command line to the device and back: the identity walk of
// an update without its boot download, with nothing erased or programmed.
#include "cli/read_mode.h"

#include <cstdio>

#include "device/identities.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "hold/no_device.h"
#include "device/usb_connection.h"
#include "cli/read_out.h"
#include "cli/run_end.h"
#include "process/stop_signals.h"
#include "hold/walk.h"

namespace {

// Nothing was written to flash: the line only says what was not done.
constexpr const char *read_interrupted_text = "read-out interrupted, the flash was not changed !!!";

// A device in boot identity holds no program that reads flash until a boot
// download starts one, and a read-out has no image to take it from.
int say_why_no_flash_identity(const usb_port *at)
{
    if (flash_open_at(VENDOR_ID, BOOT_PID, at, nullptr) == 0) {
        flash_close();
        say_line("The device is in boot identity 05a9:0580: start it with an update or --verify first, then read !!!");
        facts_failed(run_failure::boot_identity);
        return -1;
    }
    say_line(replug_text);
    tell_no_device(at);
    facts_failed(run_failure::no_device);
    return -1;
}

int read_walk(const options &opt)
{
    read_out out;
    if (read_out_begin(&out, opt.read_path) < 0)
        return -1;
    walk_state w;
    const usb_port *at = opt.has_port ? &opt.port : nullptr;
    int found = walk_start(&w, at, opt.wait_s) < 0 ? -1 : walk_flash(&w);
    if (found <= 0) {
        if (found == 0 && stop_signal() == 0)
            say_why_no_flash_identity(at);
        read_out_abandon(&out);
        return -1;
    }
    int ret = read_out_flash(&out);
    flash_close();
    return ret;
}

}  // namespace

// FILE is refused, or its room taken, before the first look at the bus. The
// stop is armed before the temporary file exists, so that no signal ends the
// tool with it left behind: a second one, which ends it at once, removes it.
int read_mode(const options &opt)
{
    stop_on_signals();
    return end_run(read_walk(opt), read_interrupted_text);
}
