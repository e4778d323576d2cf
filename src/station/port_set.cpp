// --ports: the allow-list of a station, read before any USB.
#include "station/port_set.h"

#include <cstdio>
#include <cstring>

#include "ledger/say.h"
#include "common/shown_word.h"

namespace {

// One entry of the list, n bytes at text.
int take_entry(const char *text, size_t n, port_set *set)
{
    // Longer than any port: shown as far as it goes.
    char word[port_text_bytes + 1] = "";
    // The entry ends at a comma, not a terminator; the zeroed last byte of word, never copied
    // over, ends it.
    memcpy(word, text, n < sizeof word - 1 ? n : sizeof word - 1);
    usb_port port;
    // The length is tested first because a cut word could still parse, as a port other than the
    // one given.
    if (n >= port_text_bytes || parse_port(word, &port) < 0) {
        say_format("Bad port \"%s\" in --ports: give each as BUS-PORT[.PORT]..., as zimflash --list shows it\n",
                   shown(word).text);
        return -1;
    }
    // This finds duplicates only because parse_port_set has already set every to false; otherwise
    // the first entry would be refused as a repeat.
    if (port_allowed(*set, port)) {
        say_format("Port %s is named twice in --ports\n", word);
        return -1;
    }
    if (set->count == station_ports_max) {
        say_format("More than %u ports in --ports\n", static_cast<unsigned>(station_ports_max));
        return -1;
    }
    set->ports[set->count++] = port;
    return 0;
}

}  // namespace

// On -1 the set still holds the entries taken before the bad one.
int parse_port_set(const char *list, port_set *set)
{
    set->every = list == nullptr;
    set->count = 0;
    for (const char *p = list; p != nullptr;) {
        const char *comma = strchr(p, ',');
        size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (take_entry(p, n, set) < 0)
            return -1;
        // After "1-2," p points at the terminator, not null, so take_entry also gets an entry of
        // length 0.
        p = comma != nullptr ? comma + 1 : nullptr;
    }
    return 0;
}

bool port_allowed(const port_set &set, const usb_port &port)
{
    if (set.every)
        return true;
    for (size_t i = 0; i < set.count; i++) {
        if (same_port(set.ports[i], port))
            return true;
    }
    return false;
}
