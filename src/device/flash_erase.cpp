// Erasing flash (by 4 KiB sector or whole chip) and the init sequence the
// device expects before it erases or programs.
#include "device/flash_erase.h"

#include <cstdio>
#include <cstring>

#include "device/command_exchange.h"
#include "device/flash_cmd.h"
#include "ledger/pause.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"

namespace {

// A NOR sector erase takes the flash tens of milliseconds: the next command
// waits this long after the erase is acknowledged.
constexpr uint32_t erase_settle_ms = 50;

}  // namespace

int flash_erase(uint32_t addr, uint8_t option)
{
    if (command_may_go(no_connection_read_text) < 0)
        return -1;
    flash_cmd cmd = make_erase_cmd(option, addr);
    // Counted when it goes out, not when it is acknowledged: an erase whose
    // reply never came may still have been done, in part or whole.
    facts_flash_change_sent();
    return write_buf_2_flash(reinterpret_cast<const uint8_t *>(&cmd));
}

namespace {

// One progress line over `sectors` erases, the i-th at addr_of(i), each shown
// before it goes out. After a stop by signal no step is shown, so that the
// line that says the run was interrupted stands alone: the one erase that
// still goes out then, the cleanup of sector 0, goes quietly.
template <class AddrOf>
int erase_with_line(uint32_t sectors, AddrOf addr_of)
{
    int ret = 0;
    bool shown = false;
    for (uint32_t i = 0; i < sectors; i++) {
        if (stop_signal() == 0) {
            int percent = static_cast<int>(static_cast<uint32_t>((i + 1) * percent_full / sectors));
            say_progress("\rerase [%d%%]", percent);
            event_phase(run_phase::erase);
            event_percent(percent);
            shown = true;
        }
        ret = flash_erase(addr_of(i), SUB_SECTOR_ERASE);
        if (ret < 0) {
            facts_failed(run_failure::erase_failed);
            break;
        }
        pause_ms(erase_settle_ms);
    }
    if (shown || stop_signal() == 0) {
        say_progress("\n");
    }
    return ret;
}

}  // namespace

int erase_sector(uint32_t addr, uint32_t sectors)
{
    return erase_with_line(sectors, [addr](uint32_t i) { return addr + i * sector_size_bytes; });
}

int erase_sector_list(const uint32_t *addrs, uint32_t sectors)
{
    return erase_with_line(sectors, [addrs](uint32_t i) { return addrs[i]; });
}

int erase_all()
{
    init_device();
    return flash_erase(0, SUB_CHIP_ERASE);
}

int init_device()
{
    if (stop_signal() == 0) {
        say_line("init device ...");
        event_phase(run_phase::check);
    }
    uint8_t pkt[packet_size_bytes];

    memset(pkt, 0, sizeof pkt);
    pkt[0] = 'Q';
    pkt[1] = 'R';
    pkt[254] = 'S';
    pkt[255] = 'T';
    write_buf_2_flash(pkt);

    memset(pkt, 0, sizeof pkt);
    pkt[0] = CMD_ID;
    pkt[1] = CMD_TYPE_FLASH;
    pkt[2] = SUB_INIT;
    write_buf_2_flash(pkt);

    // The same step again, now with 0x1C in the low byte of the address field.
    pkt[8] = 0x1C;
    write_buf_2_flash(pkt);
    return 0;
}
