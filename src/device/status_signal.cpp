// The two status signals sent around an update: standard SET_FEATURE requests
// whose meaning is the device's own; their results are not examined.
#include "device/status_signal.h"

#include <libusb.h>

#include "device/request_type.h"
#include "device/stop.h"
#include "device/usb_connection.h"

namespace {

constexpr uint8_t request_type_std_out = request_type(LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_TYPE_STANDARD);
constexpr uint8_t SET_FEATURE = LIBUSB_REQUEST_SET_FEATURE;
constexpr uint16_t status_1_index = 0x0000;
constexpr uint16_t status_2_index = 0x0100;
constexpr unsigned status_timeout_ms = 10;

void send_status(uint16_t index)
{
    if (flash_usb_devh == nullptr)
        return;
    libusb_control_transfer(flash_usb_devh, request_type_std_out, SET_FEATURE, 0, index, nullptr, 0, status_timeout_ms);
}

}  // namespace

void set_feature_status_1()
{
    if (!commands_stopped())
        send_status(status_1_index);
}

// Sent only after the read-back verified: the update is complete by then, and
// a stop that came during its last read does not keep the device from hearing so.
void set_feature_status_2()
{
    send_status(status_2_index);
}
