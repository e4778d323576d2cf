// Fuzz target: minisign's public-key and signature files as the tool reads
// and checks them, on files of fuzzed bytes.
//
// Input: a 1-byte header, then a file's text.
//   [0]  bit 0: the text is the public key, checked with the genuine
//        signature; else it is the signature, checked with the genuine key
// The genuine key and signatures below were made by minisign 0.11 over the
// message below. Ed25519 signatures are deterministic and libcrypto takes
// only the canonical one, so a check that holds must have read exactly the
// genuine fields: anything else the check takes is a forgery let through.
// A text that parses must parse alike with every LF written as CR LF.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"
#include "firmware/image_signature.h"
#include "firmware/minisign_files.h"

namespace {

constexpr const char *message = "zimflash fuzz message";
constexpr const char *genuine_key = "untrusted comment: minisign public key E6ADED1B8D2D9982\n"
                                    "RWSCmS2NG+2t5sdLuzGMHUavZ5z9n84+efCl8OL2HL9itFAGq22jr0gr\n";
constexpr const char *genuine_signatures[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUSCmS2NG+2t5uzexh0xgyewO0fv6vtoaHBuI2jkdKmxUjSVihfqHaTvpoX+/LHmqIpE7vuQz8jHdGsdmWqA/2FY+2pB2ygUcwE=\n"
    "trusted comment: release 1.2\n"
    "cPcVBrIJFgWcbUY6hefFh5oc3iBr76hYwjzHPQ4n4DMG+vzILE878NB+chzEvjV5Om8p9p/gBR0g2+fg3fh6Bg==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWSCmS2NG+2t5nI9pTpaLM/Pv1bKvOLnwrHErIbfzhnwpatw6i8bLZe4+Oyl/gsPPuBtMip0oRUQy+49OVMLEe5DCPyv5HnreAw=\n"
    "trusted comment: legacy 1.0\n"
    "pcuvIvXk22vAT+ONVGkblZmVnLCrNa2LBfdmRE3BkAeKWhYWLJp2wuPiWqz7UOrfpFzjUHqX+hiAnEBspAQqBA==\n",
};
constexpr uint8_t flag_key = 0x01;

// A file in memory, rewritten for every input, named by its /proc path.
struct mem_file {
    int fd;
    std::string path;
};

mem_file make_file(const char *name)
{
    int fd = memfd_create(name, 0);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    return {fd, "/proc/self/fd/" + std::to_string(fd)};
}

void put(const mem_file &f, const void *p, size_t n)
{
    FUZZ_CHECK(ftruncate(f.fd, 0) == 0 && pwrite(f.fd, p, n, 0) == static_cast<ssize_t>(n), "memfd write failed");
}

bool same_signature(const minisign_signature &a, const minisign_signature &b)
{
    return a.prehashed == b.prehashed && memcmp(a.key_id, b.key_id, sizeof a.key_id) == 0 &&
           memcmp(a.signature, b.signature, sizeof a.signature) == 0 &&
           a.trusted_comment_len == b.trusted_comment_len &&
           memcmp(a.trusted_comment, b.trusted_comment, a.trusted_comment_len) == 0 &&
           memcmp(a.comment_signature, b.comment_signature, sizeof a.comment_signature) == 0;
}

bool is_genuine(const minisign_signature &s)
{
    for (const char *text : genuine_signatures) {
        static minisign_signature g;
        const char *why = nullptr;
        FUZZ_CHECK(parse_minisign_signature(reinterpret_cast<const uint8_t *>(text), strlen(text), &g, &why) == 0,
                   "a genuine signature does not parse");
        if (same_signature(s, g))
            return true;
    }
    return false;
}

// Parses text as a key or a signature and checks what a success gives; *ok
// is the parser's result.
void check_parsed(const uint8_t *text, size_t n, bool as_key, minisign_signature *sig, minisign_key *key, int *ok)
{
    const char *why = nullptr;
    *ok = as_key ? parse_minisign_key(text, n, key, &why) : parse_minisign_signature(text, n, sig, &why);
    FUZZ_CHECK(*ok == 0 || why != nullptr, "a refusal without its reason");
    if (*ok != 0 || as_key)
        return;
    FUZZ_CHECK(sig->trusted_comment_len <= trusted_comment_bytes_max, "a trusted comment longer than its room");
    FUZZ_CHECK(sig->trusted_comment[sig->trusted_comment_len] == '\0', "an unterminated trusted comment");
    for (size_t i = 0; i < sig->trusted_comment_len; i++) {
        unsigned char c = static_cast<unsigned char>(sig->trusted_comment[i]);
        FUZZ_CHECK(c == '\t' || (c >= 0x20 && c < 0x7F), "an unprintable trusted comment");
    }
}

// The same text with CR LF line ends parses to the same fields.
void check_crlf(const uint8_t *text, size_t n, bool as_key, int ok, const minisign_signature &sig,
                const minisign_key &key)
{
    if (memchr(text, '\r', n) != nullptr || n > minisign_file_bytes_max / 2)
        return;
    std::string crlf;
    for (size_t i = 0; i < n; i++)
        crlf += text[i] == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(text[i]));
    static minisign_signature sig2;
    minisign_key key2;
    int ok2 = -1;
    check_parsed(reinterpret_cast<const uint8_t *>(crlf.data()), crlf.size(), as_key, &sig2, &key2, &ok2);
    FUZZ_CHECK(ok == ok2, "CR LF line ends change the verdict");
    if (ok == 0 && as_key)
        FUZZ_CHECK(memcmp(&key, &key2, sizeof key) == 0, "CR LF line ends change the key");
    if (ok == 0 && !as_key)
        FUZZ_CHECK(same_signature(sig, sig2), "CR LF line ends change the signature");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    static mem_file key_file = make_file("zimflash-fuzz-key");
    static mem_file sig_file = make_file("zimflash-fuzz-sig");
    const uint8_t *text = data + 1;
    size_t n = size - 1;
    bool as_key = (data[0] & flag_key) != 0;

    static minisign_signature sig;
    minisign_key key;
    int ok = -1;
    check_parsed(text, n, as_key, &sig, &key, &ok);
    check_crlf(text, n, as_key, ok, sig, key);

    put(key_file, as_key ? text : reinterpret_cast<const uint8_t *>(genuine_key), as_key ? n : strlen(genuine_key));
    signature_trust trust;
    trust.pubkeys[0] = key_file.path.c_str();
    trust.pubkey_count = 1;
    trust.signature_path = sig_file.path.c_str();
    static signature_seen seen;
    static minisign_key genuine_parsed;
    const char *why = nullptr;
    parse_minisign_key(reinterpret_cast<const uint8_t *>(genuine_key), strlen(genuine_key), &genuine_parsed, &why);
    // A key is tried with each genuine signature; a signature with the key.
    size_t tries = as_key ? std::size(genuine_signatures) : 1;
    for (size_t t = 0; t < tries; t++) {
        if (as_key)
            put(sig_file, genuine_signatures[t], strlen(genuine_signatures[t]));
        else
            put(sig_file, text, n);
        int verified = verify_image_signature("message", reinterpret_cast<const uint8_t *>(message), strlen(message),
                                              trust, &seen);
        FUZZ_CHECK(verified == 0 || seen.refusal[0] != '\0', "a refusal without its line");
        if (verified == 0 && as_key)
            FUZZ_CHECK(ok == 0 && memcmp(&key, &genuine_parsed, sizeof key) == 0, "a key not the genuine one verified");
        if (verified == 0 && !as_key)
            FUZZ_CHECK(ok == 0 && is_genuine(sig), "a signature not the genuine one verified");
    }
    return 0;
}
