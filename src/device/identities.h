// The device's three identities: one vendor id, a product id per state.
#pragma once

#include <cstdint>

constexpr uint16_t VENDOR_ID = 0x05A9;
constexpr uint16_t BOOT_PID = 0x0580;      // takes the boot program into memory
constexpr uint16_t FLASH_PID = 0xF581;     // takes flash commands
constexpr uint16_t FALLBACK_PID = 0xF580;  // takes flash commands; sector 0 is erased first

struct identity {
    uint16_t product_id;
    const char *name;  // as --list prints it
};

constexpr identity identities[] = {{BOOT_PID, "boot"}, {FLASH_PID, "flash"}, {FALLBACK_PID, "fallback"}};
constexpr uint16_t flash_identities[] = {FLASH_PID, FALLBACK_PID};

// The identity's name as --list prints it, or null for a product id that is
// none of the three.
constexpr const char *identity_name(uint16_t product_id)
{
    for (const identity &id : identities) {
        if (id.product_id == product_id)
            return id.name;
    }
    return nullptr;
}
