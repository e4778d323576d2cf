// A fresh simulated device per input, and the command sends in its log.
#include "sim_harness.h"

#include <csignal>

#include "device/stop.h"
#include "process/stop_signals.h"
#include "fake_libusb.h"
#include "fuzz_support.h"

namespace fuzz {

sim::Device &fresh_flash_device()
{
    // The resets come before the attach, so the returned device belongs to the fresh model; the
    // fake library is reset with the model because its handles refer to devices by index.
    sim::reset();
    fake_libusb::reset();
    stop_reset();
    stop_signals_reset();
    return sim::attach(sim::flash_pid);
}

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before_tool[std::size(stop_signals)];

}  // namespace

void stop_on_drawn_signals()
{
    // Installs once per process: a second pass would save the tool's own handlers in before_tool,
    // and pass_on_undrawn_stop would then restore those.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (size_t i = 0; i < std::size(stop_signals); i++)
        sigaction(stop_signals[i], nullptr, &before_tool[i]);
    stop_on_signals();
}

void pass_on_undrawn_stop(int drawn)
{
    int sig = stop_signal();
    if (sig == 0 || sig == drawn)
        return;
    // The old handlers go back before the raise, or the signal would only reach the tool's handler
    // again.
    for (size_t i = 0; i < std::size(stop_signals); i++)
        sigaction(stop_signals[i], &before_tool[i], nullptr);
    raise(sig);
}

namespace {

SentCommand as_sent(const sim::Event &e)
{
    using namespace wire;
    if (e.data.size() < cmd_header_bytes)
        return {sim::Cmd::unknown, 0, false};
    const uint8_t *a = e.data.data() + cmd_addr_offset;
    // The address is big-endian: bytes 00 01 20 00 give 0x00012000.
    uint32_t addr = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    return {sim::decode(e.data.data()), addr, e.result >= 0};
}

}  // namespace

std::vector<SentCommand> sent_commands()
{
    std::vector<SentCommand> sent;
    for (const auto &e : sim::model().log) {
        if (sim::is_command_send(e) && e.data.size() >= wire::cmd_header_bytes)
            sent.push_back(as_sent(e));
    }
    return sent;
}

uint64_t exchanges_begun()
{
    uint64_t length_queries = 0;
    for (const auto &e : sim::model().log) {
        length_queries += sim::is_length_query(e) ? 1 : 0;
    }
    // Rounds up so that an exchange still in its send stage counts: 3 queries are one whole
    // exchange and one just opened, (3 + 1) / 2 = 2.
    return (length_queries + 1) / 2;
}

namespace {

// The exchanges begun, each with the device's transfer number of its opening
// length query and its first command send.
std::vector<std::pair<uint32_t, SentCommand>> exchanges()
{
    std::vector<std::pair<uint32_t, SentCommand>> out;
    uint32_t n = 0;
    // named starts true so that a send logged before any length query doesn't touch out.back()
    // while out is empty.
    bool in_send = false, named = true;
    for (const auto &e : sim::model().log) {
        if (e.kind != sim::Event::transfer)
            continue;
        n++;
        if (sim::is_length_query(e)) {
            // Length queries alternate: odd ones open a send stage and add an entry, even ones
            // close it.
            in_send = !in_send;
            if (in_send) {
                out.push_back({n, {sim::Cmd::unknown, 0, false}});
                named = false;
            }
        } else if (sim::is_command_send(e) && !named) {
            out.back().second = as_sent(e);
            named = true;
        }
    }
    return out;
}

}  // namespace

std::vector<SentCommand> commands_begun_after(uint32_t k)
{
    std::vector<SentCommand> later;
    for (const auto &[at, cmd] : exchanges()) {
        // Strictly after: an exchange whose opening query is transfer k itself is left out.
        if (at > k)
            later.push_back(cmd);
    }
    return later;
}

sim::Cmd last_command_begun()
{
    auto all = exchanges();
    return all.empty() ? sim::Cmd::unknown : all.back().second.cmd;
}

}  // namespace fuzz
