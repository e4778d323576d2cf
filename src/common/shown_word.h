// An argument from the command line (an image path, a --read file, a port, an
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

// The argument with its control characters escaped: \n, \r and \t as such, every
// other byte below 0x20 and 0x7F as \xHH, and so each byte of a C1 control
// written in UTF-8 (U+0080 to U+009F, "\xC2\x9B") and each byte that is not
// UTF-8 (a raw 0x9B); all other bytes, a backslash and UTF-8 among them, as
// they are, so that an ordinary argument prints unchanged. One whose shown
// form would not fit is cut and ends in "...".
shown_word shown(const char *word);
// The same into out, room bytes with the terminator, for a short string such
// as a label that is shown often.
void shown_into(const char *word, char *out, size_t room);
// How many bytes the UTF-8 sequence at s takes, left bytes at most; 0 when
// it is not UTF-8 (overlong forms and surrogates included).
size_t utf8_sequence_bytes(const unsigned char *s, size_t left);
