// Escapes for the arguments a message repeats from the command line: a newline in
// a port or a path would split the one line a script reads into two.
#include "common/shown_word.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char cut_mark[] = "...";
// The longest escape, \xHH.
constexpr size_t escape_bytes_max = 4;

// The escape of byte c into out (room for escape_bytes_max); its length.
size_t escape_byte(unsigned char c, char *out)
{
    const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named != nullptr) {
        memcpy(out, named, 2);
        return 2;
    }
    snprintf(out, escape_bytes_max + 1, "\\x%02X", c);
    return escape_bytes_max;
}

// The shown form of the sequence at p (left bytes) into out: *n_out its
// length; returns how many bytes of the string it takes. A terminal acts on
// C0, DEL and C1 controls, and may take a stray byte above 0x7F for one.
size_t show_sequence(const unsigned char *p, size_t left, char *out, size_t *n_out)
{
    size_t n = p[0] < 0x80 ? 1 : utf8_sequence_bytes(p, left);
    bool c1 = n == 2 && p[0] == 0xC2 && p[1] < 0xA0;
    if (n == 0 || (n == 1 && (p[0] < 0x20 || p[0] == 0x7F))) {
        *n_out = escape_byte(p[0], out);
        return 1;
    }
    if (c1) {
        *n_out = escape_byte(p[0], out);
        *n_out += escape_byte(p[1], out + *n_out);
        return 2;
    }
    memcpy(out, p, n);
    *n_out = n;
    return n;
}

}  // namespace

size_t utf8_sequence_bytes(const unsigned char *s, size_t left)
{
    struct lead {
        unsigned char lo, hi, second_lo, second_hi;
        size_t bytes;
    };
    // The second byte's range excludes overlong forms and surrogates.
    static constexpr lead leads[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const lead &l : leads) {
        if (s[0] < l.lo || s[0] > l.hi)
            continue;
        if (left < l.bytes || s[1] < l.second_lo || s[1] > l.second_hi)
            return 0;
        for (size_t i = 2; i < l.bytes; ++i) {
            if ((s[i] & 0xC0) != 0x80)
                return 0;
        }
        return l.bytes;
    }
    return 0;
}

void shown_into(const char *word, char *out, size_t room)
{
    const auto *p = reinterpret_cast<const unsigned char *>(word);
    size_t left = strlen(word), len = 0;
    size_t fits = room - sizeof cut_mark;
    while (left > 0) {
        // Two escapes at most: a C1 control's two bytes.
        char one[2 * escape_bytes_max + 4];
        size_t n = 0;
        size_t took = show_sequence(p, left, one, &n);
        if (len + n > fits) {
            memcpy(out + len, cut_mark, sizeof cut_mark);
            return;
        }
        memcpy(out + len, one, n);
        len += n;
        p += took;
        left -= took;
    }
    out[len] = '\0';
}

shown_word shown(const char *word)
{
    shown_word s;
    shown_into(word, s.text, sizeof s.text);
    return s;
}
