// Scripted mode: every transfer's result (a libusb error or a byte count no
// larger than the length, all a real libusb can return) and an IN transfer's
// reply bytes come from the script, with no protocol state behind them.
#include <algorithm>
#include <cstring>
#include <libusb.h>

#include "sim_internal.h"

namespace sim {

namespace {

// A transfer's entry opens with one byte: below op_error_end, the error it
// indexes; below op_wide_count_end, a 16-bit count follows (any count up to
// the length); below op_short_count_end, a count of the byte less
// op_wide_count_end; from there up, the whole length. One byte per transfer
// in the common cases keeps each of a fuzzer's mutations meaningful.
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

bool at_end(const Script &s)
{
    return s.pos >= s.size;
}

uint8_t next_byte(Script &s)
{
    return at_end(s) ? 0 : s.data[s.pos++];
}

int next_result(Script &s, uint16_t length)
{
    uint8_t op = next_byte(s);
    if (op < op_error_end)
        return errors[op];
    if (op < op_wide_count_end) {
        uint32_t wide = next_byte(s);
        wide = (wide << 8) | next_byte(s);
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

int play(Script &s, bool in, uint8_t *data, uint16_t length)
{
    int result = next_result(s, length);
    if (in && result > 0) {
        // A reply cut short by the end of the script is zero-filled, like the
        // rest of a packet the device did not fill in.
        size_t take = std::min(s.size - s.pos, static_cast<size_t>(result));
        memcpy(data, s.data + s.pos, take);
        memset(data + take, 0, static_cast<size_t>(result) - take);
        s.pos += take;
        s.last_reply.assign(data, data + result);
    }
    s.any_result = true;
    s.last_result = result;
    return result;
}

int replay_end(Script &s, bool in, uint8_t *data, uint16_t length)
{
    s.transfers_after_end++;
    if (s.end == ScriptEnd::gone || !s.any_result)
        return LIBUSB_ERROR_NO_DEVICE;
    int result = s.last_result < 0 ? s.last_result : std::min<int>(s.last_result, length);
    if (in && result > 0) {
        size_t have = std::min(s.last_reply.size(), static_cast<size_t>(result));
        std::copy_n(s.last_reply.begin(), have, data);
        memset(data + have, 0, static_cast<size_t>(result) - have);
    }
    return result;
}

}  // namespace

void play_script(Device &d, const uint8_t *data, size_t size, ScriptEnd end)
{
    d.scripted = true;
    d.script = Script{};
    d.script.data = data;
    d.script.size = size;
    d.script.end = end;
}

int scripted_transfer(Script &s, bool in, uint8_t *data, uint16_t length)
{
    // The fake libusb reports a length without a buffer as misuse.
    if (data == nullptr && length > 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    touch(data, length);
    return at_end(s) ? replay_end(s, in, data, length) : play(s, in, data, length);
}

}  // namespace sim
