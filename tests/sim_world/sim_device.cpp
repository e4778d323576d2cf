// The model's devices, clock and faults, and the dispatch of a transfer to the
// identity the device is in.
#include "sim_device.h"

#include <cstring>
#include <libusb.h>
#include <utility>

#include "sim_internal.h"

namespace sim {

Model &model()
{
    static Model m;
    return m;
}

void reset()
{
    // Replaces everything at once, including the clock, the log, the faults and the watch
    // callback. References to devices or faults from before are dangling afterwards.
    model() = Model{};
}

Device &attach(uint16_t pid, bool openable)
{
    Device d;
    d.pid = pid;
    d.openable = openable;
    // Read before the device is added, so the first one gets port 1. The reference returned below
    // holds only until another attach makes the vector grow.
    d.ports = {static_cast<uint8_t>(model().devices.size() + 1)};
    model().devices.push_back(std::move(d));
    return model().devices.back();
}

void inject(Fault fault)
{
    // Faults are only appended, so the one-based references of fault_ref() stay right as the table
    // grows. Where several would apply, the earlier one wins.
    model().faults.push_back(fault);
}

namespace {

void log_event(Event e)
{
    model().log.push_back(std::move(e));
    // The event is in the log before the watcher runs, so a watcher that counts the log finds it
    // included.
    if (model().watch)
        model().watch(model().log.back());
}

}  // namespace

void advance(uint32_t ms)
{
    Event e;
    e.kind = Event::pause;
    e.at_ms = model().now_ms;
    e.pause_ms = ms;
    // The event keeps the time the pause began, while a watcher already sees the clock after it.
    model().now_ms += ms;
    log_event(e);
}

bool plugged(const Device &d)
{
    // Present from appears_at_ms up to but not including leaves_at_ms.
    return d.attached && d.appears_at_ms <= model().now_ms && (d.leaves_at_ms == 0 || model().now_ms < d.leaves_at_ms);
}

bool enumerated(const Device &d)
{
    return plugged(d) && !d.gone;
}

// Asking has a side effect: each call counts one matching command, so a caller must ask once per
// command. With nth 2 and times 1, the first call passes, the second matches and the third (3 < 2
// + 1 fails) passes again. A fault outside its window lets later ones be tried, but a match
// returns before later ones are counted. Raising fired is left to the caller.
Fault *matching_fault(FaultKind kind, Cmd cmd)
{
    for (Fault &f : model().faults) {
        if (f.kind == kind && (f.cmd == Cmd::any || f.cmd == cmd)) {
            f.seen++;
            if (f.seen >= f.nth && (f.times == forever || f.seen < f.nth + f.times))
                return &f;
        }
    }
    return nullptr;
}

size_t fault_ref(const Fault *f)
{
    // One-based so that 0 can mean no fault. The pointer must point into the model's table, since
    // the index comes from its distance to the start.
    return f != nullptr ? static_cast<size_t>(f - model().faults.data()) + 1 : 0;
}

int error_of(const Fault &f, int kinds_own)
{
    return f.error != 0 ? f.error : kinds_own;
}

bool gone_at(Device &d, Cmd cmd)
{
    // A device already gone is reported without asking the faults, so their counts stand still
    // from then on.
    if (d.gone)
        return true;
    Fault *f = matching_fault(FaultKind::device_gone, cmd);
    if (f == nullptr)
        return false;
    d.gone = true;
    d.gone_error = error_of(*f, LIBUSB_ERROR_NO_DEVICE);
    // Remembered so that control_transfer() can credit later failures to this fault.
    d.gone_by = fault_ref(f);
    f->fired++;
    return true;
}

bool fault_fires_on_init()
{
    Fault *f = matching_fault(FaultKind::init_fails, Cmd::any);
    if (f == nullptr)
        return false;
    f->fired++;
    return true;
}

Cmd decode(const uint8_t *pkt)
{
    // Reads fixed offsets without knowing the packet's size, so the caller must have checked that
    // the header is there.
    if (pkt[cmd_id_offset] != cmd_id)
        return Cmd::unknown;
    // Recognised by its type alone; the subcommand is looked at only for flash commands.
    if (pkt[cmd_type_offset] == cmd_type_init_qr)
        return Cmd::init_qr;
    if (pkt[cmd_type_offset] != cmd_type_flash)
        return Cmd::unknown;
    switch (pkt[cmd_sub_offset]) {
    case sub_init: return Cmd::init;
    case sub_program: return Cmd::program;
    case sub_read: return Cmd::read;
    case sub_sector_erase: return Cmd::sector_erase;
    case sub_chip_erase: return Cmd::chip_erase;
    default: return Cmd::unknown;
    }
}

const char *cmd_name(Cmd cmd)
{
    switch (cmd) {
    case Cmd::any: return "any";
    case Cmd::init_qr: return "init_qr";
    case Cmd::init: return "init";
    case Cmd::program: return "program";
    case Cmd::read: return "read";
    case Cmd::sector_erase: return "sector_erase";
    case Cmd::chip_erase: return "chip_erase";
    case Cmd::unknown: return "unknown";
    case Cmd::boot_write: return "boot_write";
    case Cmd::status_signal: return "status_signal";
    }
    // Reached only by a value outside the enumeration, as the switch covers every enumerator.
    return "?";
}

int take_due_signal()
{
    std::vector<int> &due = model().signals_due;
    if (due.empty())
        return 0;
    int sig = due.front();
    // Removed as it is handed out, so that a caller looping until 0 delivers each signal once,
    // oldest first.
    due.erase(due.begin());
    return sig;
}

namespace {

bool is_in(uint8_t request_type)
{
    return (request_type & direction_in_bit) != 0;
}

void record(int dev, uint16_t pid, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, const uint8_t *data,
            uint16_t length, unsigned timeout_ms, int result)
{
    Event e;
    e.at_ms = model().now_ms;
    e.dev = dev;
    e.pid = pid;
    e.request_type = rt;
    e.request = req;
    e.value = value;
    e.index = index;
    e.length = length;
    e.timeout_ms = timeout_ms;
    e.result = result;
    // An IN transfer keeps only the bytes that came back, none on failure. An OUT transfer keeps
    // all bytes offered, even when it failed, which lets a failed command send still be decoded
    // from the log.
    size_t n = is_in(rt) ? (result > 0 ? static_cast<size_t>(result) : 0) : length;
    if (data != nullptr)
        e.data.assign(data, data + n);
    log_event(std::move(e));
}

int set_feature(Device &d, uint16_t value, uint16_t index, uint16_t length)
{
    // Malformed requests are turned away before the faults are asked, so they do not use up a
    // fault's count.
    if (value != 0 || length != 0 || (index != status_first_index && index != status_second_index))
        return LIBUSB_ERROR_PIPE;
    if (gone_at(d, Cmd::status_signal))
        return d.gone_error;
    if (Fault *f = matching_fault(FaultKind::set_feature_fails, Cmd::status_signal)) {
        f->fired++;
        return error_of(*f, LIBUSB_ERROR_PIPE);
    }
    return 0;
}

// A fault aimed at device d's transfer number n, by its value.
bool fault_at(const Fault &f, FaultKind kind, const Device &d, uint32_t n)
{
    int dev = static_cast<int>(&d - model().devices.data());
    return f.kind == kind && f.value >= 0 && static_cast<uint32_t>(f.value) == n && (f.dev < 0 || f.dev == dev);
}

// Goes by transfer number alone and counts nothing, unlike matching_fault(), so asking again gives
// the same answer.
Fault *fault_at_transfer(FaultKind kind, const Device &d, uint32_t n)
{
    for (Fault &f : model().faults) {
        if (fault_at(f, kind, d, n))
            return &f;
    }
    return nullptr;
}

// Power lost during this transfer: it never completes, and a program or an
// erase it carried stops half way, as NOR does when its supply drops.
bool power_cut(Device &d, uint8_t request_type, uint8_t request, const uint8_t *data, uint16_t length)
{
    Fault *f = fault_at_transfer(FaultKind::power_cut, d, d.transfers);
    if (f == nullptr || d.gone)
        return false;
    // Only a command packet with a full header in a flash identity can leave work half done; other
    // transfers are just lost.
    if (d.pid != boot_pid && request_type == class_out && request == SET_CUR && data != nullptr &&
        length >= cmd_header_bytes)
        cut_short(d, data);
    d.gone = true;
    d.gone_error = LIBUSB_ERROR_NO_DEVICE;
    // The fault's fired count is not raised here, because control_transfer() does it through this
    // reference for the same transfer.
    d.gone_by = fault_ref(f);
    return true;
}

}  // namespace

int control_transfer(int dev, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     uint8_t *data, uint16_t length, unsigned timeout_ms)
{
    Device &d = model().devices[static_cast<size_t>(dev)];
    uint16_t pid = d.pid;  // the start request changes it
    // Counted before the faults are looked up, so transfer numbers start at 1 and a fault aimed at
    // 0 never strikes.
    d.transfers++;
    for (Fault &f : model().faults) {
        if (fault_at(f, FaultKind::signal_at, d, d.transfers)) {
            f.fired++;
            // Only queued here; the signal is delivered once the transfer has been carried out and
            // recorded. Every matching fault adds its signal, also on a scripted device.
            model().signals_due.push_back(f.signo);
        }
    }
    int result;
    // The script comes first, so power cuts and the other identity faults do not touch a scripted
    // device.
    if (d.scripted)
        result = scripted_transfer(d.script, is_in(request_type), data, length);
    else if (power_cut(d, request_type, request, data, length) || d.gone) {
        // Reached for the transfer that loses power and for each one after the device is gone, so
        // fired counts every transfer the fault spoiled.
        model().faults[d.gone_by - 1].fired++;
        result = d.gone_error;
    } else if (request_type == standard_out && request == SET_FEATURE && d.pid != boot_pid)
        result = set_feature(d, value, index, length);
    else if (d.pid == boot_pid)
        result = boot_transfer(d, request_type, request, value, index, data, length);
    else
        result = flash_transfer(d, request_type, request, value, index, data, length);
    // Uses the identity from before the transfer, so a start request is logged under the boot
    // identity although the device has already changed.
    record(dev, pid, request_type, request, value, index, data, length, timeout_ms, result);
    return result;
}

}  // namespace sim
