// minisign's files as minisign 0.11 writes and reads them: lines ending in LF
// (or CR LF), an untrusted comment first, then base64 of fixed-size records.
#include "firmware/minisign_files.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *untrusted_prefix = "untrusted comment: ";
constexpr const char *trusted_prefix = "trusted comment: ";
// Works out at 8192 - 17 - 3 = 8172 bytes; the build stops if the shared constant and the prefix
// length drift apart.
static_assert(trusted_comment_bytes_max == 8192 - (sizeof "trusted comment: " - 1) - 3);
// minisign reads its untrusted comment lines into 1024 bytes, terminator included.
constexpr size_t comment_line_bytes_max = 1024 - 3;
constexpr size_t algorithm_bytes = 2;
// 2 + 8 + 32 = 42 bytes, which is 56 base64 digits without padding; the signature record is 74
// bytes, 100 characters with one '='.
constexpr size_t key_record_bytes = algorithm_bytes + minisign_key_id_bytes + ed25519_public_key_bytes;
constexpr size_t signature_record_bytes = algorithm_bytes + minisign_key_id_bytes + ed25519_signature_bytes;
// Base64 of the largest record, with its terminator.
constexpr size_t base64_text_bytes_max = (signature_record_bytes + 2) / 3 * 4 + 1;

// A view into the caller's file bytes: it has no terminator, so it needs len, and it lives only as
// long as that buffer.
struct line {
    const char *text;
    size_t len;  // without its LF or CR LF
};

struct line_reader {
    const uint8_t *at;
    const uint8_t *end;
};

// The next line. An LF may be missing only at the end of the file; a CR
// anywhere but before the LF, or a NUL, makes no line minisign reads alike.
int next_line(line_reader *r, bool last, line *l)
{
    if (r->at >= r->end)
        return -1;
    const uint8_t *lf = static_cast<const uint8_t *>(memchr(r->at, '\n', static_cast<size_t>(r->end - r->at)));
    // Callers set last only for the final line they expect; elsewhere a missing LF means that the
    // file ends too early.
    if (lf == nullptr && !last)
        return -1;
    const uint8_t *stop = lf != nullptr ? lf : r->end;
    size_t len = static_cast<size_t>(stop - r->at);
    if (len > 0 && r->at[len - 1] == '\r')
        len--;
    l->text = reinterpret_cast<const char *>(r->at);
    l->len = len;
    r->at = lf != nullptr ? lf + 1 : r->end;
    // The reader has already moved on, so a refused line cannot be read again. An empty line
    // passes with len 0.
    return memchr(l->text, '\r', len) == nullptr && memchr(l->text, '\0', len) == nullptr ? 0 : -1;
}

bool starts_with(const line &l, const char *prefix)
{
    size_t n = strlen(prefix);
    return l.len >= n && memcmp(l.text, prefix, n) == 0;
}

bool is_base64_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Exactly n bytes in base64 with its padding: libcrypto decodes, the length
// and the alphabet are checked first, for it skips blanks and ignores neither.
int decode_base64(const line &l, uint8_t *out, size_t n)
{
    // For 74 bytes, want is 76 / 3 * 4 = 100 and pad is (3 - 2) % 3 = 1; for 64 bytes they are 88
    // and 2, for 42 bytes 56 and 0.
    size_t want = (n + 2) / 3 * 4;
    size_t pad = (3 - n % 3) % 3;
    if (l.len != want || want + 1 > base64_text_bytes_max)
        return -1;
    for (size_t i = 0; i < want; i++) {
        bool padding = i >= want - pad;
        if (padding ? l.text[i] != '=' : !is_base64_digit(l.text[i]))
            return -1;
    }
    char text[base64_text_bytes_max];
    memcpy(text, l.text, want);
    text[want] = '\0';
    uint8_t bytes[base64_text_bytes_max];
    int got = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(text), static_cast<int>(want));
    // EVP_DecodeBlock counts the padding as zero bytes, so 100 characters give 75 bytes for a
    // 74-byte record; out gets just the first n, and nothing on failure.
    if (got < 0 || static_cast<size_t>(got) != want / 4 * 3)
        return -1;
    memcpy(out, bytes, n);
    return 0;
}

// minisign takes a tab and the printable ASCII characters, nothing else.
bool printable(const char *text, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Bytes from 0x80 up are refused too, so a comment with UTF-8 letters beyond ASCII does
        // not pass.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

// Stores the pointer, not a copy; the callers here pass string literals, so *why stays valid after
// the parse.
int fail(const char **why, const char *what)
{
    *why = what;
    return -1;
}

int parse_record_line(line_reader *r, uint8_t *record, size_t n, const char **why)
{
    line l;
    if (next_line(r, false, &l) < 0)
        return fail(why, "its second line is missing or not one line");
    if (decode_base64(l, record, n) < 0)
        return fail(why, "its second line is not base64 of a minisign record");
    return 0;
}

int parse_trusted_comment(line_reader *r, minisign_signature *sig, const char **why)
{
    line l;
    if (next_line(r, false, &l) < 0 || !starts_with(l, trusted_prefix))
        return fail(why, "its third line is not a \"trusted comment: \" line");
    // Cannot wrap below zero, since starts_with found the whole prefix; an empty comment gives 0
    // and is accepted.
    size_t n = l.len - strlen(trusted_prefix);
    if (n > trusted_comment_bytes_max)
        return fail(why, "its trusted comment is too long");
    if (!printable(l.text + strlen(trusted_prefix), n))
        return fail(why, "its trusted comment holds unprintable characters");
    memcpy(sig->trusted_comment, l.text + strlen(trusted_prefix), n);
    sig->trusted_comment[n] = '\0';
    sig->trusted_comment_len = n;
    return 0;
}

}  // namespace

// Only the length of the first line is checked, not its wording, and text after the second line is
// not looked at. *key is written only once all checks have passed.
int parse_minisign_key(const uint8_t *text, size_t n, minisign_key *key, const char **why)
{
    line_reader r = {text, text + n};
    line comment;
    if (next_line(&r, false, &comment) < 0 || comment.len > comment_line_bytes_max)
        return fail(why, "its first line is missing or too long");
    uint8_t record[key_record_bytes];
    line l;
    if (next_line(&r, true, &l) < 0 || decode_base64(l, record, sizeof record) < 0)
        return fail(why, "its second line is not base64 of a minisign public key");
    if (memcmp(record, "Ed", algorithm_bytes) != 0)
        return fail(why, "its algorithm is not Ed25519");
    memcpy(key->key_id, record + algorithm_bytes, minisign_key_id_bytes);
    memcpy(key->public_key, record + algorithm_bytes + minisign_key_id_bytes, ed25519_public_key_bytes);
    return 0;
}

// Fields are filled as the lines pass, so after -1 *sig may hold a part of the new file and must
// not be used.
int parse_minisign_signature(const uint8_t *text, size_t n, minisign_signature *sig, const char **why)
{
    line_reader r = {text, text + n};
    line comment;
    if (n > minisign_file_bytes_max)
        return fail(why, "it is too long");
    if (next_line(&r, false, &comment) < 0 || comment.len > comment_line_bytes_max ||
        !starts_with(comment, untrusted_prefix))
        return fail(why, "its first line is not an \"untrusted comment: \" line");
    uint8_t record[signature_record_bytes];
    if (parse_record_line(&r, record, sizeof record, why) < 0)
        return -1;
    if (memcmp(record, "Ed", algorithm_bytes) != 0 && memcmp(record, "ED", algorithm_bytes) != 0)
        return fail(why, "its algorithm is neither Ed nor ED");
    // The check above left only "Ed" and "ED", so the second byte decides.
    sig->prehashed = record[1] == 'D';
    memcpy(sig->key_id, record + algorithm_bytes, minisign_key_id_bytes);
    memcpy(sig->signature, record + algorithm_bytes + minisign_key_id_bytes, ed25519_signature_bytes);
    if (parse_trusted_comment(&r, sig, why) < 0)
        return -1;
    line l;
    // This line is 64 raw bytes without algorithm or key id, so 88 characters; its LF may be
    // missing.
    if (next_line(&r, true, &l) < 0 || decode_base64(l, sig->comment_signature, ed25519_signature_bytes) < 0)
        return fail(why, "its fourth line is not base64 of a comment signature");
    return 0;
}

void key_id_text(const uint8_t (&key_id)[minisign_key_id_bytes], char (&text)[key_id_text_bytes])
{
    // The last byte comes first: 01 02 03 04 05 06 07 08 gives 0807060504030201. Each snprintf
    // ends with a NUL that the next pair overwrites, so the final one lands in text[16].
    for (size_t i = 0; i < minisign_key_id_bytes; i++)
        snprintf(text + 2 * i, 3, "%02X", key_id[minisign_key_id_bytes - 1 - i]);
}
