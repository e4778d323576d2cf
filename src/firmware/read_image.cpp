// The device steps of a read by reads alone, shared by the verify and the
// read-out, so that both greet the device and read its flash the same way.
#include "firmware/read_image.h"

#include "device/flash_erase.h"
#include "device/status_signal.h"
#include "ledger/run_facts.h"
#include "firmware/image.h"
#include "firmware/region_read.h"

// The whole flash part fits the buffer it is read into.
static_assert(flash_part_max_bytes <= image_buf_bytes);

int read_flash_image(uint32_t len)
{
    facts_enter_phase(run_phase::check);
    set_feature_status_1();
    init_device();
    facts_enter_phase(run_phase::read_back);
    return read_flash_region(rcv_buf, 0, len);
}
