// minisign verification by libcrypto: Ed25519 over the image, or over its
// BLAKE2b-512 for the prehashed form, then over the signature and the trusted
// comment together, so that neither the image nor the comment can be changed.
#include "firmware/image_signature.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/shown_word.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"

namespace {

constexpr size_t blake2b512_bytes = 64;
constexpr const char *signature_suffix = ".minisig";

// The extra byte tells a file at the limit from a longer one: 16385 bytes held make
// parse_minisign_signature refuse, not parse a cut-off text.
struct small_file {
    uint8_t bytes[minisign_file_bytes_max + 1];
    size_t n;
};

// A key or signature file, read whole up to one byte past the largest
// minisign writes. Only a regular file: a FIFO would block the run.
int read_small_file(const char *path, small_file *f, int *err)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below gets to refuse it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    f->n = 0;
    ssize_t got = 1;
    // A read may return less than asked, so only end of file, an error or a full buffer ends this.
    while (got > 0 && f->n < sizeof f->bytes) {
        got = read(fd, f->bytes + f->n, sizeof f->bytes - f->n);
        f->n += got > 0 ? static_cast<size_t>(got) : 0;
    }
    *err = got < 0 ? errno : 0;
    close(fd);
    return got < 0 ? -1 : 0;
}

// Returns -1 so that a caller can refuse in its return statement. A format with one %s ignores b;
// an overlong line is cut but terminated.
int refuse(signature_seen *seen, const char *format, const char *a, const char *b = "")
{
    snprintf(seen->refusal, sizeof seen->refusal, format, a, b);
    return -1;
}

const char *unreadable_why(int err)
{
    return err == EINVAL ? "it is not a regular file" : strerror(err);
}

bool ed25519_verifies(const uint8_t (&public_key)[ed25519_public_key_bytes],
                      const uint8_t (&signature)[ed25519_signature_bytes], const uint8_t *message, size_t n)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, sizeof public_key);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so libcrypto wants a null digest and the one-shot call.
    // Failure may be 0 or negative, so only 1 counts; both frees below accept null.
    bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature, sizeof signature, message, n) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The key among the trusted ones whose id the signature names; -1 after the
// refusal, 0 with none of them, 1 with *key filled in.
int find_key(const signature_trust &trust, const minisign_signature &sig, minisign_key *key, signature_seen *seen)
{
    // Files are tried in the order given and the first matching id wins. A bad file before the
    // match refuses the image; one after it is not opened. *key is of use only when 1 is returned.
    for (size_t i = 0; i < trust.pubkey_count; i++) {
        small_file f;
        int err = 0;
        const char *why = nullptr;
        if (read_small_file(trust.pubkeys[i], &f, &err) < 0)
            return refuse(seen, "Public key file %s cannot be read: %s", shown(trust.pubkeys[i]).text,
                          unreadable_why(err));
        if (parse_minisign_key(f.bytes, f.n, key, &why) < 0)
            return refuse(seen, "Public key file %s is not a minisign public key: %s", shown(trust.pubkeys[i]).text,
                          why);
        if (memcmp(key->key_id, sig.key_id, minisign_key_id_bytes) == 0)
            return 1;
    }
    return 0;
}

int load_signature(const std::string &path, minisign_signature *sig, signature_seen *seen)
{
    small_file f;
    int err = 0;
    const char *why = nullptr;
    // Both formats take two strings; the ENOENT one gets an empty second string.
    if (read_small_file(path.c_str(), &f, &err) < 0)
        return refuse(seen,
                      err == ENOENT ? "Signature file %s does not exist%s" : "Signature file %s cannot be read: %s",
                      shown(path.c_str()).text, err == ENOENT ? "" : unreadable_why(err));
    if (parse_minisign_signature(f.bytes, f.n, sig, &why) < 0)
        return refuse(seen, "Signature file %s is not a minisign signature: %s", shown(path.c_str()).text, why);
    // From here on seen holds what the file claims, before any signature is checked; a later
    // refusal leaves these fields set.
    seen->parsed = true;
    seen->prehashed = sig->prehashed;
    key_id_text(sig->key_id, seen->key_id);
    memcpy(seen->trusted_comment, sig->trusted_comment, sig->trusted_comment_len + 1);
    return 0;
}

// What the signature covers: the image itself, or its BLAKE2b-512.
bool image_verifies(const minisign_key &key, const minisign_signature &sig, const uint8_t *image, size_t n)
{
    if (!sig.prehashed)
        return ed25519_verifies(key.public_key, sig.signature, image, n);
    // In the prehashed form the 64 digest bytes are the Ed25519 message, whatever the image's
    // size.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return EVP_Digest(image, n, digest, &len, EVP_blake2b512(), nullptr) == 1 && len == blake2b512_bytes &&
           ed25519_verifies(key.public_key, sig.signature, digest, len);
}

bool comment_verifies(const minisign_key &key, const minisign_signature &sig)
{
    // The comment signature covers the first signature's 64 bytes, then the text without prefix or
    // terminator: a 20-byte comment makes an 84-byte message. The parser's limit on
    // trusted_comment_len keeps the copy within this buffer.
    uint8_t signed_text[ed25519_signature_bytes + trusted_comment_bytes_max];
    memcpy(signed_text, sig.signature, ed25519_signature_bytes);
    memcpy(signed_text + ed25519_signature_bytes, sig.trusted_comment, sig.trusted_comment_len);
    return ed25519_verifies(key.public_key, sig.comment_signature, signed_text,
                            ed25519_signature_bytes + sig.trusted_comment_len);
}

}  // namespace

int verify_image_signature(const char *image_path, const uint8_t *image, size_t n, const signature_trust &trust,
                           signature_seen *seen)
{
    *seen = signature_seen{};
    std::string path =
        trust.signature_path != nullptr ? trust.signature_path : std::string(image_path) + signature_suffix;
    // Static storage keeps these off the stack, but two calls must not overlap, for they would
    // share them.
    static minisign_signature sig;
    static minisign_key key;
    if (load_signature(path, &sig, seen) < 0)
        return -1;
    int found = find_key(trust, sig, &key, seen);
    if (found < 0)
        return -1;
    if (found == 0)
        return refuse(seen, "Signature file %s is by key %s, which no --pubkey holds", shown(path.c_str()).text,
                      seen->key_id);
    // The image goes first, so a comment refusal below means that the signature did match the
    // image.
    if (!image_verifies(key, sig, image, n))
        return refuse(seen, "File %s does not match its signature %s", shown(image_path).text,
                      shown(path.c_str()).text);
    if (!comment_verifies(key, sig))
        return refuse(seen, "Signature file %s: its trusted comment was altered", shown(path.c_str()).text);
    return 0;
}

int check_image_signature(const char *image_path, const uint8_t *image, size_t n, const signature_trust &trust)
{
    // The caller cannot tell this 0 from a verified one; no signature file is opened here.
    if (trust.pubkey_count == 0)
        return 0;
    static signature_seen seen;
    if (verify_image_signature(image_path, image, n, trust, &seen) < 0) {
        say_line(seen.refusal);
        facts_failed(run_failure::image_refused);
        return -1;
    }
    // Reached only after both signatures verified, so the comment noted is one the key signed.
    facts_signature(seen.key_id, seen.trusted_comment);
    return 0;
}
