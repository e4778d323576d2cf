// Port paths read from the command line, written for the operator, and
// compared and ordered for the listing.
#include "common/usb_port.h"

#include <algorithm>
#include <cstdio>

namespace {

// One decimal number 1-255 at *p, no sign and no leading zero; moves p past it.
int parse_number(const char *&p, uint8_t *value)
{
    if (*p < '1' || *p > '9')
        return -1;
    unsigned v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 3)
            return -1;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v > 255)
        return -1;
    *value = static_cast<uint8_t>(v);
    return 0;
}

}  // namespace

int parse_port(const char *text, usb_port *port)
{
    usb_port got;
    const char *p = text;
    if (parse_number(p, &got.bus) < 0 || *p != '-')
        return -1;
    do {
        p++;
        if (got.levels == port_levels_max || parse_number(p, &got.numbers[got.levels]) < 0)
            return -1;
        got.levels++;
    } while (*p == '.');
    if (*p != '\0')
        return -1;
    *port = got;
    return 0;
}

void format_port(const usb_port &port, char (&text)[port_text_bytes])
{
    int n = snprintf(text, sizeof text, "%u-", port.bus);
    if (port.levels == 0)
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "?");
    for (size_t i = 0; i < port.levels && i < port_levels_max; i++)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), i == 0 ? "%u" : ".%u", port.numbers[i]);
}

bool same_port(const usb_port &a, const usb_port &b)
{
    return a.bus == b.bus && a.levels == b.levels && std::equal(a.numbers, a.numbers + a.levels, b.numbers);
}

bool port_before(const usb_port &a, const usb_port &b)
{
    if (a.bus != b.bus)
        return a.bus < b.bus;
    return std::lexicographical_compare(a.numbers, a.numbers + a.levels, b.numbers, b.numbers + b.levels);
}
