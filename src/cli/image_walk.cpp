// The walk with an image: the image is loaded the first time a device needs
// it, and those bytes, checked once, are all that the device is sent.
#include "cli/image_walk.h"

#include <cstdio>

#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/usb_connection.h"
#include "firmware/image.h"
#include "hold/no_device.h"

namespace {

// The boot program comes only from an image whose trailer checked: code that
// fails its checksum is never started.
int boot_from_image(const char *image_path, walk_state *w)
{
    if (load_image_once(image_path, w) < 0) {
        flash_close();
        return -1;
    }
    return walk_boot(w);
}

}  // namespace

int load_image_once(const char *image_path, walk_state *w)
{
    if (w->loaded < 0) {
        w->loaded = load_checked_image(image_path);
        w->image = snd_buf;
    }
    return w->loaded < 0 ? -1 : 0;
}

int walk_to_flash(const options &opt, walk_state *w)
{
    if (walk_start(w, opt.has_port ? &opt.port : nullptr, opt.wait_s) < 0)
        return -1;
    int boot = walk_open_boot(w);
    if (boot < 0 || (boot > 0 && boot_from_image(opt.image, w) < 0))
        return -1;
    int found = walk_flash(w);
    if (found == 0) {
        say_line(replug_text);
        tell_no_device(opt.has_port ? &opt.port : nullptr);
        facts_failed(run_failure::no_device);
    }
    return found > 0 ? 0 : -1;
}
