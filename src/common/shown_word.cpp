// Escapes for the words a message repeats from the command line: a newline in
// a port or a path would split the one line a script reads into two.
#include "common/shown_word.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char cut_mark[] = "...";
// The longest escape, \xHH.
constexpr size_t escape_bytes_max = 4;

// The shown form of byte c into out (room for escape_bytes_max); its length.
size_t show_byte(unsigned char c, char *out)
{
    const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named != nullptr) {
        memcpy(out, named, 2);
        return 2;
    }
    if (c < 0x20 || c == 0x7F) {
        snprintf(out, escape_bytes_max + 1, "\\x%02X", c);
        return escape_bytes_max;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

}  // namespace

shown_word shown(const char *word)
{
    shown_word s;
    constexpr size_t room = shown_word_bytes - sizeof cut_mark;
    size_t len = 0;
    for (const char *p = word; *p != '\0'; p++) {
        char one[escape_bytes_max + 1];
        size_t n = show_byte(static_cast<unsigned char>(*p), one);
        if (len + n > room) {
            memcpy(s.text + len, cut_mark, sizeof cut_mark);
            return s;
        }
        memcpy(s.text + len, one, n);
        len += n;
    }
    s.text[len] = '\0';
    return s;
}
