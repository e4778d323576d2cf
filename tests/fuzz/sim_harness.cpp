// A fresh simulated device per input, and the command sends in its log.
#include "sim_harness.h"

#include "fake_libusb.h"
#include "fuzz_support.h"

namespace fuzz {

sim::Device &fresh_flash_device()
{
    sim::reset();
    fake_libusb::reset();
    return sim::attach(sim::flash_pid);
}

std::vector<SentCommand> sent_commands()
{
    using namespace wire;
    std::vector<SentCommand> sent;
    for (const auto &e : sim::model().log) {
        if (!sim::is_command_send(e) || e.data.size() < cmd_header_bytes)
            continue;
        const uint8_t *a = e.data.data() + cmd_addr_offset;
        uint32_t addr = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
        sent.push_back({sim::decode(e.data.data()), addr, e.result >= 0});
    }
    return sent;
}

uint64_t exchanges_begun()
{
    uint64_t length_queries = 0;
    for (const auto &e : sim::model().log) {
        length_queries += sim::is_length_query(e) ? 1 : 0;
    }
    return (length_queries + 1) / 2;
}

}  // namespace fuzz
