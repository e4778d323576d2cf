// The control requests the device takes, written from its protocol: shared by
// the model and every test that reads the model's record or plays a device.
#pragma once

#include <cstdint>

namespace sim {

// In a flash identity: the flash protocol's class requests, and the standard
// SET_FEATURE of the status signals; in boot identity: vendor memory writes.
constexpr uint8_t class_out = 0x20;  // host-to-device, class, device
constexpr uint8_t class_in = 0xA0;   // device-to-host, class, device
constexpr uint8_t SET_CUR = 0x01;
constexpr uint8_t GET_CUR = 0x81;
constexpr uint8_t GET_LEN = 0x85;
constexpr uint8_t standard_out = 0x00;
constexpr uint8_t SET_FEATURE = 0x03;
constexpr uint8_t vendor_out = 0x40;  // host-to-device, vendor, device
constexpr uint8_t boot_write_request = 0x00;
constexpr uint8_t direction_in_bit = 0x80;

}  // namespace sim
