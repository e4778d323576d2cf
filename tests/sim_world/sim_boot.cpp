// The boot identity: vendor writes into memory, and the start request after
// which the device drops off the bus and enumerates in a flash identity.
#include <cstring>
#include <libusb.h>

#include "sim_internal.h"

namespace sim {

namespace {

void reenumerate(Device &d)
{
    d.started = true;
    // Bumped even when the device never returns, so handles opened before the start request go
    // stale either way.
    d.enumeration++;
    if (Fault *f = matching_fault(FaultKind::never_returns, Cmd::any)) {
        f->fired++;
        d.attached = false;
        return;
    }
    d.pid = d.returns_as;
    // Until this time the device is not listed: started at 1000 ms with a delay of 300, it shows
    // up again at 1300.
    d.appears_at_ms = model().now_ms + d.reenumerate_ms;
}

}  // namespace

int boot_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                  uint16_t length)
{
    // The index carries the upper half of the address: index 0x0002 with value 0x1000 is
    // 0x00021000.
    uint32_t addr = (static_cast<uint32_t>(index) << 16) | value;
    if (rt != vendor_out || req != boot_write_request || length > boot_chunk_bytes || (length > 0 && data == nullptr)) {
        d.protocol_errors.push_back("boot: unexpected request");
        return LIBUSB_ERROR_PIPE;
    }
    // Both fault checks come before the start request is told apart, so it counts as a boot write
    // for their nth and times.
    if (gone_at(d, Cmd::boot_write))
        return d.gone_error;
    if (Fault *f = matching_fault(FaultKind::boot_write_fails, Cmd::boot_write)) {
        f->fired++;
        return error_of(*f, LIBUSB_ERROR_PIPE);
    }
    // Tested before the memory range, so a write to this address is a start request or an error
    // and is never stored.
    if (addr == start_addr) {
        if (length != 1 || data[0] != start_byte) {
            d.protocol_errors.push_back("boot: bad start request");
            return LIBUSB_ERROR_PIPE;
        }
        reenumerate(d);
        return 1;
    }
    if (addr < boot_mem_base || addr + length > boot_mem_base + boot_mem_bytes) {
        d.protocol_errors.push_back("boot: write outside memory");
        return LIBUSB_ERROR_PIPE;
    }
    memcpy(d.boot_mem.data() + (addr - boot_mem_base), data, length);
    d.boot_bytes_written += length;
    return length;
}

}  // namespace sim
