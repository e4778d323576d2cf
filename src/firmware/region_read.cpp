// Reading a stretch of flash with a progress line, for the modes that only
// look at the device.
#include "firmware/region_read.h"

#include <cstdio>

#include "device/flash_cmd.h"
#include "device/flash_rw.h"
#include "ledger/run_events.h"
#include "ledger/say.h"
#include "device/stop.h"

// One firm_read_mem per 256-byte chunk: a short answer is made up within its
// chunk, so every chunk is one step of the line. The line counts the chunk it
// is about to read, as the erase line does, and so ends at 100%. After a stop
// by signal no step is shown, and a read the stop kept back only ends the
// line, for the interrupted line that follows to stand alone.
int read_flash_region_in(run_phase phase, uint8_t *buf, uint32_t addr, uint32_t len)
{
    for (uint32_t done = 0; done < len;) {
        uint32_t left = len - done;
        uint32_t ask = left < chunk_size_bytes ? left : chunk_size_bytes;
        if (stop_signal() == 0) {
            int percent = static_cast<int>((uint64_t{done} + ask) * uint64_t{percent_full} / len);
            say_progress("\rread addr [%d%%]", percent);
            event_phase(phase);
            event_percent(percent);
        }
        if (firm_read_mem(buf + done, addr + done, ask) != 0) {
            if (refused_by_stop() && done > 0)
                say_format("\n");
            return -1;
        }
        done += ask;
    }
    say_format("\n");
    return 0;
}

int read_flash_region(uint8_t *buf, uint32_t addr, uint32_t len)
{
    return read_flash_region_in(run_phase::read_back, buf, addr, len);
}
