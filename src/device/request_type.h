// A control request's bmRequestType built from libusb's enums, as libusb's own
// ezusb example builds it; C++20 no longer ORs two enumerations directly.
#pragma once

#include <cstdint>
#include <libusb.h>

constexpr uint8_t request_type(libusb_endpoint_direction direction, libusb_request_type type,
                               libusb_request_recipient recipient = LIBUSB_RECIPIENT_DEVICE)
{
    return static_cast<uint8_t>(static_cast<unsigned>(direction) | static_cast<unsigned>(type) |
                                static_cast<unsigned>(recipient));
}
