// The one connection to the device: a libusb context and a handle, opened for
// one vendor and product id at a time.
#pragma once

#include <cstdint>

struct libusb_context;
struct libusb_device_handle;

extern libusb_context *flash_ctx;
extern libusb_device_handle *flash_usb_devh;

int flash_open(uint16_t vendor_id, uint16_t product_id);
int flash_close();
