// The simulated device: one model of what the tool relies on the device to do,
// on a virtual clock, with a record of every transfer and per-test faults, and
// a scripted mode that answers anything a fuzz input says. The fake libusb
// (unit tests, fuzz targets, benchmarks) and the umockdev testbed drive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire_facts.h"

namespace sim {

// The model speaks the protocol's words: sim::SET_CUR is wire::SET_CUR.
using namespace wire;

constexpr uint32_t flash_bytes = 1u << 20;  // 1 MiB NOR flash
constexpr uint32_t boot_mem_base = boot_load_base;
constexpr uint32_t boot_mem_bytes = 0x20000;
constexpr int forever = -1;

// What a command packet asks for, as the device decodes it.
// boot_write (a vendor write in boot identity, the start request among them)
// and status_signal (SET_FEATURE) are no packets; faults aimed at them use them.
enum class Cmd { any, init_qr, init, program, read, sector_erase, chip_erase, unknown, boot_write, status_signal };

enum class FaultKind {
    init_fails,        // libusb_init fails
    send_fails,        // value SET_CUR attempts of a command fail (forever: all)
    send_short,        // SET_CUR moves only value bytes, but the command is taken
    poll_fails,        // value GET_CUR polls fail before the reply
    garbage_status,    // value replies carry status 0xA5
    zero_length_poll,  // value polls succeed with 0 bytes over a stale done status
    busy,              // value replies say busy (forever: never done)
    answer_length,     // read answers state value data bytes in their length field
    reply_truncated,   // done replies to reads carry only value bytes in all
    corrupt_read,      // reads return the byte at flash address value with bit 0 flipped
    never_returns,     // after the start request the device does not enumerate again
    set_feature_fails, // SET_FEATURE requests stall
    boot_write_fails,  // vendor writes in boot identity fail and store nothing
    odd_status,        // every reply carries status byte value: never done
    short_reply,       // done replies to any command carry only value bytes in all
    short_answer,      // read answers carry at most value data bytes, as many as they state
    programs_nothing,  // program commands are acknowledged but leave the flash as it was
    erase_leaves_page, // the first erase of the sector that holds flash address value leaves the
                       // 256-byte page that holds it as it was (nth, times: not used)
    device_gone,       // from the matching command on, every transfer of the device fails
    power_cut,         // the device's transfer number value never completes, and the device is
                       // gone from then on; a program or erase it carried is done in part
    signal_at,         // signo reaches the tool during the device's transfer number value
};
constexpr size_t fault_kind_count = static_cast<size_t>(FaultKind::signal_at) + 1;

// A fault applies to matching commands number nth .. nth + times - 1 (1-based,
// counted per fault); value is its strength: a count, a length or an address.
struct Fault {
    FaultKind kind;
    Cmd cmd = Cmd::any;
    int value = forever;
    int nth = 1;
    int times = forever;
    int error = 0;  // the libusb error of a failing transfer; 0: the kind's own
    int signo = 0;  // signal_at: the signal
    int dev = -1;   // signal_at, power_cut: only at this model device's transfers; -1: any device's
    int seen = 0;   // matching commands so far, kept by the model
    int fired = 0;  // transfers or commands the fault changed, kept by the model
};

// One transfer as the device saw it, or one pause of the tool.
struct Event {
    enum Kind { transfer, pause } kind = transfer;
    uint64_t at_ms = 0;
    int dev = -1;      // the model device it went to
    uint16_t pid = 0;  // identity the device had when the transfer came
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    unsigned timeout_ms = 0;
    std::vector<uint8_t> data;  // bytes sent (OUT) or returned (IN)
    int result = 0;
    uint32_t pause_ms = 0;
};

// How a recorded transfer reads: a flash command packet sent (taken or not),
// a reply polled, an exchange's length query.
inline bool is_command_send(const Event &e)
{
    return e.kind == Event::transfer && e.request_type == class_out && e.request == SET_CUR;
}
inline bool is_poll(const Event &e)
{
    return e.kind == Event::transfer && e.request_type == class_in && e.request == GET_CUR;
}
inline bool is_length_query(const Event &e)
{
    return e.kind == Event::transfer && e.request_type == class_in && e.request == GET_LEN;
}

// Scripted replies: a mode in which the device answers every transfer from a
// script (a fuzz input) instead of from the model, any result to any request.
// Each transfer takes one entry: an error, a byte count, or the whole length
// (see sim_script.cpp), and an IN transfer its reply bytes after it.
enum class ScriptEnd {
    gone,   // once the script has run out, every transfer fails, as when unplugged
    stuck,  // every transfer gets the last scripted result and reply again
};

struct Script {
    const uint8_t *data = nullptr;  // kept alive by the caller
    size_t size = 0;
    size_t pos = 0;
    ScriptEnd end = ScriptEnd::gone;
    bool any_result = false;
    int last_result = 0;
    std::vector<uint8_t> last_reply;
    uint64_t transfers_after_end = 0;
};

struct Device {
    uint16_t pid = flash_pid;
    bool openable = true;
    // Where it is attached: bus, then the port on each hub from the root.
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    std::vector<uint8_t> returns_at;  // ports it comes back at after the start request; empty: the same
    bool attached = true;
    uint64_t appears_at_ms = 0;  // enumerated from this virtual time on
    uint64_t leaves_at_ms = 0;   // unplugged at this virtual time; 0: never
    uint32_t enumeration = 0;    // bumped on re-enumeration: old handles go stale
    uint16_t returns_as = flash_pid;
    uint32_t reenumerate_ms = 300;
    // The serial number the kernel read at enumeration, which sysfs shows as
    // the device's serial attribute in the end-to-end tier; "": none.
    std::string serial;

    std::vector<uint8_t> flash = std::vector<uint8_t>(flash_bytes, 0xFF);
    std::vector<uint8_t> boot_mem = std::vector<uint8_t>(boot_mem_bytes, 0x00);
    uint32_t boot_bytes_written = 0;
    bool started = false;

    // The exchange in progress.
    bool in_send = false;     // between the two length queries
    bool armed = false;       // this exchange's faults are decided
    bool pending = false;     // a command was taken and awaits its reply
    Cmd pending_cmd = Cmd::unknown;
    int send_fail_left = 0, poll_fail_left = 0, garbage_left = 0, zero_left = 0, busy_left = 0;
    int send_short_bytes = -1;
    int answer_length = -1;  // read faults of this exchange; -1: none
    int reply_count = -1;
    int corrupt_addr = -1;
    int odd_status = -1, short_reply_count = -1, short_answer = -1;
    bool program_lost = false;
    std::vector<uint8_t> reply;
    // The fault behind each of this exchange's faults, as its index in the
    // model's fault table plus one; 0: none.
    std::array<size_t, fault_kind_count> armed_by{};

    uint32_t transfers = 0;  // every control transfer the device was sent, boot identity included

    // Off the bus for good: every transfer fails with gone_error.
    bool gone = false;
    int gone_error = 0;
    size_t gone_by = 0;  // as armed_by

    // In scripted mode, the script; the model's own behaviour is bypassed.
    bool scripted = false;
    Script script;

    // What a test asserts on besides the traffic.
    uint32_t program_conflicts = 0;  // programmed bits that were not erased
    std::vector<Cmd> commands;       // every command taken, in order
    std::vector<std::string> protocol_errors;
};

struct Model {
    std::vector<Device> devices;
    std::vector<Fault> faults;
    std::vector<Event> log;
    std::vector<std::string> misuse;  // library misuse seen by the fake libusb
    uint64_t now_ms = 0;
    std::vector<int> signals_due;  // signal_at faults fired: the tier delivers them to the tool, in order
    int died_of_signal = 0;        // the tool ended itself by this signal
    // Called with every event as it is logged, while set: a harness that must
    // stop a tool at the first transfer or pause past a budget watches here.
    std::function<void(const Event &)> watch;
};

Model &model();
void reset();

// Attaches a device in the given identity, last in the library's list, on
// bus 1 at a port of the root hub of its own (the nth device at port n).
Device &attach(uint16_t pid, bool openable = true);
// Puts device d in scripted mode with this script, from its start.
void play_script(Device &d, const uint8_t *data, size_t size, ScriptEnd end);
void inject(Fault fault);

void advance(uint32_t ms);  // a pause of the tool on the virtual clock

// Whether the device is plugged in now: attached, appeared, not yet left.
bool plugged(const Device &d);
// Whether the library lists the device now: plugged, not gone, and its
// re-enumeration over.
bool enumerated(const Device &d);
bool fault_fires_on_init();
// The next signal the signal_at faults want delivered now, or 0; each taken
// once. Faults at the same transfer deliver their signals at once.
int take_due_signal();

// One control transfer to device number dev; returns a byte count or a libusb error.
int control_transfer(int dev, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     uint8_t *data, uint16_t length, unsigned timeout_ms);

// Decoding of a command packet's first 384 bytes.
Cmd decode(const uint8_t *pkt);
const char *cmd_name(Cmd cmd);

}  // namespace sim
