// The update from the command line to the device and back: the image path,
// the identity walk, the fallback identity's erase, the update itself.
#include "cli/update_mode.h"

#include <cstdio>

#include "device/flash_erase.h"
#include "device/identities.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/image_digest.h"
#include "firmware/image_path.h"
#include "firmware/image_signature.h"
#include "cli/image_walk.h"
#include "cli/run_end.h"
#include "firmware/update.h"

namespace {

// Sector 0 is written last and checked with the whole bootloader, so a device
// cut off anywhere is mended by the next full run.
constexpr const char *update_interrupted_text =
    "update interrupted, the flash is incomplete: run \"sudo ./zimflash  binfile\" again !!!";

// The fallback identity loses sector 0 first, so the image is checked before
// that erase, in full as the update checks it, and not after it.
int erase_fallback_sector_0(const char *firmware_merge, walk_state *w)
{
    if (load_image_once(firmware_merge, w) < 0 ||
        check_update_payload(firmware_merge, static_cast<uint32_t>(w->loaded)) < 0) {
        flash_close();
        return -1;
    }
    facts_enter_phase(run_phase::erase);
    if (erase_sector(0, 1) < 0) {
        flash_close();
        if (!refused_by_stop())
            say_line("Please re-plug the device !!!!");
        return -1;
    }
    return 0;
}

int update_walk(const options &opt)
{
    const char *firmware_merge = opt.image;
    if (check_image_path(firmware_merge) < 0)
        return -1;
    walk_state w;
    // A pinned or signed image is loaded and checked before any USB, where
    // any other waits for a device to need it; either way those bytes are the
    // ones sent.
    if ((opt.sha256 != nullptr || opt.trust.pubkey_count > 0) &&
        (load_image_once(firmware_merge, &w) < 0 || check_image_pin(firmware_merge, w.loaded, opt.sha256) < 0 ||
         check_image_signature(firmware_merge, w.image, static_cast<size_t>(w.loaded), opt.trust) < 0))
        return -1;
    if (walk_to_flash(opt, &w) < 0)
        return -1;
    if (w.pid == FALLBACK_PID && erase_fallback_sector_0(firmware_merge, &w) < 0)
        return -1;
    // A failed or unverified update must not read as success to a script.
    int ret = firm_write_image(firmware_merge, w.loaded, update_choices{opt.changed_only, opt.skip_blank});
    flash_close();
    return ret;
}

}  // namespace

int update_mode(const options &opt)
{
    return end_run(update_walk(opt), update_interrupted_text);
}
