// The identity walk shared by the update and the modes that only read.
#include "firmware/walk.h"

#include <cstdio>
#include <iterator>

#include "device/boot_download.h"
#include "device/pause.h"
#include "device/port_lock.h"
#include "device/run_facts.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/device_choice.h"
#include "firmware/identities.h"
#include "firmware/image.h"

namespace {

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

constexpr uint16_t all_pids[] = {BOOT_PID, FLASH_PID, FALLBACK_PID};

}  // namespace

int walk_start(const options &opt, const usb_port **at)
{
    *at = opt.has_port ? &opt.port : nullptr;
    if (*at != nullptr && hold_port(**at) < 0)
        return -1;
    facts_enter_phase(run_phase::wait);
    if (opt.wait_s != 0)
        wait_for_device(all_pids, std::size(all_pids), *at, opt.wait_s);
    facts_enter_phase(run_phase::none);
    return stop_signal() != 0 ? -1 : 0;
}

// The boot program comes only from an image whose trailer checked: code that
// fails its checksum is never started.
int walk_boot(const char *image_path, int64_t *loaded, uint32_t wait_s, const usb_port **at, usb_port *booted)
{
    if (flash_open_at(VENDOR_ID, BOOT_PID, *at) != 0)
        return 0;
    if (take_device(BOOT_PID, *at == nullptr) < 0)
        return -1;
    facts_enter_phase(run_phase::boot);
    stop_on_signals();
    if (*loaded < 0)
        *loaded = load_checked_image(image_path);
    int ret = *loaded < 0 ? -1 : boot_write_image(snd_buf, static_cast<uint32_t>(*loaded));
    *booted = flash_port;
    flash_close();
    if (ret < 0)
        return -1;
    pause_ms(reenumerate_wait_ms);
    // A library without sysfs knows no port to follow (no levels).
    if (booted->levels != 0)
        *at = booted;
    if (wait_s != 0 && stop_signal() == 0)
        wait_for_return(*at, wait_s);
    facts_enter_phase(run_phase::none);
    return stop_signal() != 0 ? -1 : 0;
}

int walk_to_flash(const options &opt, const char *image_path, int64_t *loaded, uint16_t *pid)
{
    const usb_port *at;
    usb_port booted;
    if (walk_start(opt, &at) < 0 || walk_boot(image_path, loaded, opt.wait_s, &at, &booted) < 0)
        return -1;
    int found = walk_flash(at, pid);
    if (found == 0)
        puts(replug_text);
    return found > 0 ? 0 : -1;
}

int walk_flash(const usb_port *at, uint16_t *pid)
{
    bool tell = at == nullptr;
    for (uint16_t id : flash_identities) {
        if (flash_open_at(VENDOR_ID, id, at) != 0)
            continue;
        if (take_device(id, tell) < 0)
            return -1;
        stop_on_signals();
        *pid = id;
        return 1;
    }
    return 0;
}
