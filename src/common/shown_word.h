// A word from the command line (an image path, a --read file, a port, an
// option, a station's --ports, --labels or --log-dir) as a message shows it:
// on one line, whatever bytes it holds. In the lowest room, so that every
// room that prints a message can reach it.
#pragma once

#include <cstddef>

// Room for a path as long as the system takes (4096 bytes) with every byte of
// it escaped to four, then a cut mark and the terminator.
constexpr size_t shown_word_bytes = 4 * 4096 + sizeof "...";

struct shown_word {
    char text[shown_word_bytes];
};

// The word with its control characters escaped: \n, \r and \t as such, every
// other byte below 0x20 and 0x7F as \xHH; all other bytes, a backslash and
// UTF-8 among them, as they are, so that an ordinary word prints unchanged.
// A word whose shown form would not fit is cut and ends in "...".
shown_word shown(const char *word);
