// minisign's public-key and signature files, parsed from their bytes: the
// text lines, their base64 and the fields in them. No cryptography here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ledger/run_facts.h"

constexpr size_t minisign_key_id_bytes = 8;
constexpr size_t ed25519_public_key_bytes = 32;
constexpr size_t ed25519_signature_bytes = 64;
// A signature file longer than this is no file minisign writes.
constexpr size_t minisign_file_bytes_max = 16384;

struct minisign_key {
    uint8_t key_id[minisign_key_id_bytes];
    uint8_t public_key[ed25519_public_key_bytes];
};

struct minisign_signature {
    bool prehashed;  // "ED": the signature is over the BLAKE2b-512 of the file, not the file
    uint8_t key_id[minisign_key_id_bytes];
    uint8_t signature[ed25519_signature_bytes];
    // What the comment signature covers after the signature, and what the
    // record shows; printable ASCII and tabs only, so it needs no escaping on
    // a terminal.
    char trusted_comment[trusted_comment_bytes_max + 1];
    size_t trusted_comment_len;
    uint8_t comment_signature[ed25519_signature_bytes];
};

// 0 with *key filled in, or -1 with *why set to what is wrong; prints nothing.
int parse_minisign_key(const uint8_t *text, size_t n, minisign_key *key, const char **why);
int parse_minisign_signature(const uint8_t *text, size_t n, minisign_signature *sig, const char **why);
// The key id as minisign shows it: the 8 bytes read as a little-endian
// number, in upper-case hex.
void key_id_text(const uint8_t (&key_id)[minisign_key_id_bytes], char (&text)[key_id_text_bytes]);
