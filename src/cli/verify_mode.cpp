// --verify from the command line to the device and back: the identity walk
// of an update, with nothing erased or programmed on the way.
#include "cli/verify_mode.h"

#include "device/usb_connection.h"
#include "firmware/image.h"
#include "firmware/image_digest.h"
#include "firmware/image_path.h"
#include "firmware/image_signature.h"
#include "cli/image_walk.h"
#include "cli/run_end.h"
#include "firmware/verify_image.h"

namespace {

// Nothing was written to flash: the line only says what was not done.
constexpr const char *verify_interrupted_text = "verify interrupted, the flash was not changed !!!";

int verify_walk(const options &opt)
{
    if (check_image_path(opt.image) < 0)
        return -1;
    walk_state w;
    w.loaded = load_verify_image(opt.image);
    if (w.loaded < 0 || check_image_pin(opt.image, w.loaded, opt.sha256) < 0 ||
        check_image_signature(opt.image, snd_buf, static_cast<size_t>(w.loaded), opt.trust) < 0)
        return -1;
    w.image = snd_buf;
    if (walk_to_flash(opt, &w) < 0)
        return -1;
    int ret = verify_flash_image(w.image, static_cast<uint32_t>(w.loaded));
    flash_close();
    return ret;
}

}  // namespace

// The image is checked before the first look at the bus, so that a bad one
// reaches no device, not even as a boot program.
int verify_mode(const options &opt)
{
    return end_run(verify_walk(opt), verify_interrupted_text);
}
