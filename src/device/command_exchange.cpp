// The framing of the flash command protocol: GET_LEN, SET_CUR with its send
// budget, GET_LEN again, then GET_CUR polls within a poll budget.
#include "device/command_exchange.h"

#include <cstdio>
#include <cstring>
#include <libusb.h>

#include "ledger/pause.h"
#include "device/request_type.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "device/usb_connection.h"

namespace {

constexpr uint8_t request_type_out = request_type(LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_TYPE_CLASS);
constexpr uint8_t request_type_in = request_type(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_TYPE_CLASS);
static_assert(request_type_out == 0x20 && request_type_in == 0xA0);
constexpr uint8_t SET_CUR = 0x01;
constexpr uint8_t GET_CUR = 0x81;
constexpr uint8_t GET_LEN = 0x85;
constexpr uint16_t selector_value = 0x0200;  // control selector 2
constexpr uint16_t unit_index = 0x0400;      // unit 4, interface 0
constexpr uint16_t len_reply_bytes = 2;
constexpr unsigned len_timeout_ms = 2;
constexpr unsigned cmd_timeout_ms = 1;
constexpr unsigned poll_timeout_ms = 1;
// The device needs time to take a command and to post its reply; the short
// time-outs above do not wait for it, these pauses do.
constexpr uint32_t retry_pause_ms = 50;
// A send is tried this often, with a pause after each failure but the last:
// 21 pauses, about 1.05 s. A reply is polled this often, with up to 21 pauses.
constexpr uint8_t send_attempts_max = 22;
constexpr uint8_t polls_max = 21;

void query_len()
{
    uint8_t single_buf[len_reply_bytes] = {};
    libusb_control_transfer(flash_usb_devh, request_type_in, GET_LEN, selector_value, unit_index, single_buf,
                            len_reply_bytes, len_timeout_ms);
}

// A transfer that moves fewer than 384 bytes without an error counts as sent:
// only an error is retried.
void send_command(const uint8_t *src_buf)
{
    facts_command_sent();
    uint8_t cmd[packet_size_bytes];
    memcpy(cmd, src_buf, packet_size_bytes);
    query_len();
    uint8_t tryTime = 1;
    while (libusb_control_transfer(flash_usb_devh, request_type_out, SET_CUR, selector_value, unit_index, cmd,
                                   packet_size_bytes, cmd_timeout_ms) < 0 &&
           tryTime < send_attempts_max) {
        pause_ms(retry_pause_ms);
        tryTime++;
    }
    // Even when no attempt went through, the polls below decide the outcome.
    query_len();
    pause_ms(retry_pause_ms);
}

int poll_reply(uint8_t *result_buf)
{
    return libusb_control_transfer(flash_usb_devh, request_type_in, GET_CUR, selector_value, unit_index, result_buf,
                                   packet_size_bytes, poll_timeout_ms);
}

// A reply with no status byte (0 bytes) or with an unknown status is no answer yet.
bool has_status(int count, const uint8_t *result_buf, uint8_t status)
{
    return count >= 1 && result_buf[0] == status;
}

// Polls until a done reply, within the poll budget; returns its count.
// The status direction pauses between busy replies; the data direction polls
// a busy reply again at once, so a stuck read fails in milliseconds.
int await_reply(uint8_t *result_buf, bool pause_when_busy)
{
    uint8_t tryTime = 0;
    for (;;) {
        int count = poll_reply(result_buf);
        if (has_status(count, result_buf, REPLY_DONE))
            return count;
        if (has_status(count, result_buf, REPLY_BUSY)) {
            if (++tryTime >= polls_max)
                return -1;
            if (pause_when_busy)
                pause_ms(retry_pause_ms);
            continue;
        }
        pause_ms(retry_pause_ms);
        if (++tryTime >= polls_max)
            return -1;
    }
}

}  // namespace

int command_may_go(const char *closed_line)
{
    if (flash_usb_devh == nullptr) {
        say_line(closed_line);
        return -1;
    }
    return commands_stopped() ? -1 : 0;
}

int write_buf_2_flash(const uint8_t *src_buf)
{
    if (command_may_go(no_connection_write_text) < 0)
        return -1;
    send_command(src_buf);
    uint8_t result_buf[packet_size_bytes] = {};
    return await_reply(result_buf, true);
}

int read_flash_answer(uint8_t *src_buf)
{
    if (command_may_go(no_connection_read_text) < 0)
        return -1;
    send_command(src_buf);
    uint8_t result_buf[packet_size_bytes] = {};
    int count = await_reply(result_buf, false);
    if (count < 0)
        return -1;
    // libusb never returns more than asked; the cap keeps the copy inside
    // both buffers should that ever be broken.
    size_t answer = static_cast<size_t>(count) - 1;
    if (answer > packet_size_bytes - 1)
        answer = packet_size_bytes - 1;
    memset(src_buf, 0, packet_size_bytes);
    memcpy(src_buf, result_buf + 1, answer);
    return static_cast<int>(answer);
}

int read_flash_2_buf(uint8_t *src_buf)
{
    return read_flash_answer(src_buf) < 0 ? -1 : 0;
}
