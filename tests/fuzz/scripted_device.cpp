// The scripted device behind the five libusb calls the tool makes, and a virtual
// pause; it aborts on what no reply of a device can excuse.

// That is: a transfer without a connection, a buffer shorter than the length
// passed, a tool that keeps talking to a device that is gone, or that waits in
// a loop.
#include "scripted_device.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

#include "check.h"
#include "fuzz_support.h"
#include "device/command_exchange.h"
#include "device/pause.h"

struct libusb_context {
    bool live = false;
};

struct libusb_device_handle {
    bool open = false;
};

namespace {

using namespace wire;

// A transfer's entry in the script opens with one byte: below op_error_end,
// the error it indexes; below op_wide_count_end, a 16-bit count follows (any
// count up to the length); below op_short_count_end, a count of the byte less
// op_wide_count_end; from there up, the whole length. One byte per transfer
// in the common cases keeps each of the fuzzer's mutations meaningful.
constexpr uint8_t op_error_end = 0x0D;
constexpr uint8_t op_wide_count_end = 0x10;
constexpr uint8_t op_short_count_end = 0x80;

constexpr int errors[] = {
    LIBUSB_ERROR_IO,        LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_ACCESS,  LIBUSB_ERROR_NO_DEVICE,
    LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY,          LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_OVERFLOW,
    LIBUSB_ERROR_PIPE,      LIBUSB_ERROR_INTERRUPTED,   LIBUSB_ERROR_NO_MEM,  LIBUSB_ERROR_NOT_SUPPORTED,
    LIBUSB_ERROR_OTHER,
};
static_assert(sizeof errors / sizeof errors[0] == op_error_end);

// Once the script has run out, the device is gone (every transfer fails) or
// stuck (every transfer gets the last scripted result and reply again).
// Either way the tool's budgets end each command within a few dozen
// transfers; these limits are far above any count the tool can legitimately
// reach on a small input, and stop a tool that never gives up.
constexpr uint64_t transfers_after_end_gone_limit = 4096;
constexpr uint64_t transfers_after_end_stuck_limit = 1u << 17;
// The same request over and over: a command's sends or polls with no budget.
constexpr uint32_t same_request_streak_limit = 64;
// The budgets of one exchange, which opens and closes its send stage with a
// length query: 22 send attempts with a pause after each failed one but the
// last; then a pause, and 21 polls with a pause after each but at most the
// last; then the 50 ms that an erase of a run of sectors waits after each.
constexpr uint32_t sends_per_exchange_max = 22;
constexpr uint32_t polls_per_exchange_max = 21;
constexpr uint32_t pauses_in_send_stage_max = 21;
constexpr uint32_t pauses_after_send_stage_max = 1 + 21 + 1;
// Every pause of the tool follows a transfer; a run of pauses with no transfer
// between them is a wait that no reply can end.
constexpr uint32_t pauses_without_transfer_limit = 8;

libusb_context context;
libusb_device_handle handle;

struct Script {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    scripted::End end = scripted::End::gone;
    bool any_result = false;
    int last_result = 0;
    std::vector<uint8_t> last_reply;
    uint16_t streak_request = 0;
    uint32_t streak = 0;
    uint64_t transfers = 0;
    uint64_t transfers_after_end = 0;
    uint64_t paused_ms = 0;
    uint32_t pauses_in_a_row = 0;
    // Since the last length query, and whether it opened a send stage.
    bool in_send_stage = false;
    uint32_t sends = 0;
    uint32_t polls = 0;
    uint32_t pauses = 0;
    std::vector<uint8_t> last_command;
    std::vector<scripted::DoneReply> done;
};
Script script;

bool at_end()
{
    return script.pos >= script.size;
}

uint8_t next_byte()
{
    return at_end() ? 0 : script.data[script.pos++];
}

// The result of one transfer of length bytes: a libusb error or a count no
// larger than length, which is all a real libusb can return.
int next_result(uint16_t length)
{
    uint8_t op = next_byte();
    if (op < op_error_end)
        return errors[op];
    if (op < op_wide_count_end) {
        uint32_t wide = next_byte();
        wide = (wide << 8) | next_byte();
        return static_cast<int>(wide % (uint32_t{length} + 1));
    }
    if (op < op_short_count_end) {
        int count = op - op_wide_count_end;
        return count < length ? count : length;
    }
    return length;
}

// Reads the whole buffer the tool passed, so that the address sanitizer sees
// a buffer shorter than the length the tool claims for it.
void touch(const uint8_t *data, uint16_t length)
{
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; i < length; i++)
        sink = sink ^ data[i];
    (void)sink;
}

void record(uint8_t request_type, uint8_t request, const uint8_t *data, uint16_t length, int result)
{
    if (request_type == class_out && request == SET_CUR && length == packet_bytes)
        script.last_command.assign(data, data + length);
    if (request_type == class_in && request == GET_CUR && result >= 1 && data[0] == status_done)
        script.done.push_back({script.last_command, std::vector<uint8_t>(data, data + result)});
}

// Holds each exchange to its budgets of sends, polls and pauses.
void count_against_budget(uint8_t request_type, uint8_t request)
{
    if (request_type == class_in && request == GET_LEN) {
        script.in_send_stage = !script.in_send_stage;
        script.sends = script.polls = script.pauses = 0;
    } else if (request_type == class_out && request == SET_CUR) {
        FUZZ_CHECK(script.in_send_stage && ++script.sends <= sends_per_exchange_max,
                   "a command sent outside its send stage or past its budget");
    } else if (request_type == class_in && request == GET_CUR) {
        FUZZ_CHECK(!script.in_send_stage && ++script.polls <= polls_per_exchange_max,
                   "a reply polled inside the send stage or past its budget");
    }
}

// A transfer while the script lasts.
int play(bool in, unsigned char *data, uint16_t length)
{
    int result = next_result(length);
    if (in && result > 0) {
        // A reply cut short by the end of the script is zero-filled, like the
        // rest of a packet the device did not fill in.
        size_t take = std::min(script.size - script.pos, static_cast<size_t>(result));
        memcpy(data, script.data + script.pos, take);
        memset(data + take, 0, static_cast<size_t>(result) - take);
        script.pos += take;
        script.last_reply.assign(data, data + result);
    }
    script.any_result = true;
    script.last_result = result;
    return result;
}

// A transfer after the end of the script, as the device's end behaviour says.
int replay_end(bool in, unsigned char *data, uint16_t length)
{
    script.transfers_after_end++;
    if (script.end == scripted::End::gone || !script.any_result) {
        FUZZ_CHECK(script.transfers_after_end <= transfers_after_end_gone_limit,
                   "the tool keeps talking to a device that is gone");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    FUZZ_CHECK(script.transfers_after_end <= transfers_after_end_stuck_limit,
               "the tool keeps talking to a device stuck on one reply");
    int result = script.last_result < 0 ? script.last_result : std::min<int>(script.last_result, length);
    if (in && result > 0) {
        size_t have = std::min(script.last_reply.size(), static_cast<size_t>(result));
        std::copy_n(script.last_reply.begin(), have, data);
        memset(data + have, 0, static_cast<size_t>(result) - have);
    }
    return result;
}

}  // namespace

namespace scripted {

void start(const uint8_t *data, size_t size, End end)
{
    script = Script{};
    script.data = data;
    script.size = size;
    script.end = end;
}

uint64_t transfers()
{
    return script.transfers;
}

uint64_t paused_ms()
{
    return script.paused_ms;
}

const std::vector<DoneReply> &done_replies()
{
    return script.done;
}

void forget()
{
    script.transfers = 0;
    script.transfers_after_end = 0;
    script.paused_ms = 0;
    script.last_command.clear();
    script.done.clear();
}

bool connection_open()
{
    return context.live && handle.open;
}

}  // namespace scripted

void pause_ms(uint32_t ms)
{
    script.paused_ms += ms;
    script.pauses_in_a_row++;
    script.pauses++;
    FUZZ_CHECK(script.pauses <= (script.in_send_stage ? pauses_in_send_stage_max : pauses_after_send_stage_max),
               "the tool paused past an exchange's budget");
    FUZZ_CHECK(script.pauses_in_a_row <= pauses_without_transfer_limit, "the tool pauses in a loop without a transfer");
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    FUZZ_CHECK(!context.live, "libusb_init while the previous context is still live");
    context.live = true;
    *ctx = &context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    FUZZ_CHECK(ctx == &context && context.live, "libusb_exit on a context not live");
    FUZZ_CHECK(!handle.open, "libusb_exit with the handle still open");
    context.live = false;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t, uint16_t)
{
    FUZZ_CHECK(ctx == &context && context.live, "open on a context not live");
    FUZZ_CHECK(!handle.open, "a second handle while one is open");
    handle.open = true;
    return &handle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *h)
{
    FUZZ_CHECK(h == &handle && handle.open, "libusb_close on a handle not open");
    handle.open = false;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t request, uint16_t,
                                        uint16_t, unsigned char *data, uint16_t length, unsigned int)
{
    FUZZ_CHECK(h == &handle && handle.open && context.live, "transfer without an open connection");
    FUZZ_CHECK(length == 0 || data != nullptr, "transfer of bytes with no buffer");
    touch(data, length);
    script.transfers++;
    script.pauses_in_a_row = 0;
    uint16_t this_request = static_cast<uint16_t>((request_type << 8) | request);
    script.streak = this_request == script.streak_request ? script.streak + 1 : 1;
    script.streak_request = this_request;
    FUZZ_CHECK(script.streak <= same_request_streak_limit, "the same request retried without a budget");
    count_against_budget(request_type, request);
    bool in = (request_type & direction_in_bit) != 0;
    int result = at_end() ? replay_end(in, data, length) : play(in, data, length);
    record(request_type, request, data, length, result);
    return result;
}

}  // extern "C"
