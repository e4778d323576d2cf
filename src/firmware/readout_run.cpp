// --verify and --read from the command line to the device and back: the
// identity walk of an update, with nothing erased or programmed on the way.
#include <cstdio>

#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/identities.h"
#include "firmware/image.h"
#include "firmware/readout.h"
#include "firmware/result_record.h"
#include "firmware/walk.h"

namespace {

// A device in boot identity holds no program that reads flash until a boot
// download starts one, and a read-out has no image to take it from.
int say_why_no_flash_identity(const usb_port *at)
{
    if (flash_open_at(VENDOR_ID, BOOT_PID, at) == 0) {
        flash_close();
        puts("The device is in boot identity 05a9:0580: start it with an update or --verify first, then read !!!");
        return -1;
    }
    puts(replug_text);
    return -1;
}

// A stop by signal ends these modes by that signal too, as it ends an update;
// the line only says what was not done, for nothing was written to flash.
int finish(int ret, const char *what)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        printf("%s interrupted, the flash was not changed !!!\n", what);
        fflush(stdout);
        result_record_end(ret, sig);
        die_by_signal(sig);
    }
    return ret < 0 ? -1 : 0;
}

int verify_walk(const options &opt)
{
    if (check_image_path(opt.image) < 0)
        return -1;
    int64_t loaded = load_verify_image(opt.image);
    if (loaded < 0)
        return -1;
    uint16_t pid;
    if (walk_to_flash(opt, opt.image, &loaded, &pid) < 0)
        return -1;
    int ret = verify_flash_image(snd_buf, static_cast<uint32_t>(loaded));
    flash_close();
    return ret;
}

int read_walk(const options &opt)
{
    read_out out;
    if (read_out_begin(&out, opt.read_path) < 0)
        return -1;
    const usb_port *at;
    uint16_t pid;
    int found = walk_start(opt, &at) < 0 ? -1 : walk_flash(at, &pid);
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

// The image is checked before the first look at the bus, so that a bad one
// reaches no device, not even as a boot program.
int run_verify(const options &opt)
{
    return finish(verify_walk(opt), "verify");
}

// FILE is refused, or its room taken, before the first look at the bus. The
// stop is armed before the temporary file exists, so that no signal ends the
// tool with it left behind (but a second one, which ends it at once).
int run_read(const options &opt)
{
    stop_on_signals();
    return finish(read_walk(opt), "read-out");
}
