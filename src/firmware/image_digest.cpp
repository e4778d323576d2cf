// SHA-256 by OpenSSL's libcrypto, and the check of a pinned image.
#include "firmware/image_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <strings.h>

#include "ledger/say.h"
#include "common/shown_word.h"
#include "firmware/image.h"

namespace {

constexpr unsigned sha256_bytes = 32;

}  // namespace

int sha256_text(const uint8_t *bytes, size_t n, char (&text)[sha256_text_bytes])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes, n, digest, &len, EVP_sha256(), nullptr) != 1 || len != sha256_bytes)
        return -1;
    for (size_t i = 0; i < sha256_bytes; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

int check_image_pin(const char *image_path, int64_t loaded, const char *pin)
{
    if (pin == nullptr)
        return 0;
    char got[sha256_text_bytes];
    if (sha256_text(snd_buf, static_cast<size_t>(loaded), got) < 0) {
        say_format("File %s: its SHA-256 cannot be computed\n", shown(image_path).text);
        facts_failed(run_failure::image_refused);
        return -1;
    }
    // Both are 64 hex digits: equal but for case is the same digest.
    if (strcasecmp(got, pin) == 0)
        return 0;
    say_format("File %s has SHA-256 %s, not %s as --sha256 pins it\n", shown(image_path).text, got, pin);
    facts_failed(run_failure::image_refused);
    return -1;
}
