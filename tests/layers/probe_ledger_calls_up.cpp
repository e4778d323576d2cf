// A source of the ledger that reads the serial number from the device link
// above it: the link of the ledger room alone must fail on it.
#include <cstddef>

struct usb_port;
constexpr size_t usb_serial_bytes = 384;
bool read_usb_serial(const usb_port &port, char (&serial)[usb_serial_bytes]);

bool probe_ledger_calls_up(const usb_port &port)
{
    char serial[usb_serial_bytes];
    return read_usb_serial(port, serial);
}
