// The release keys a line trusts and where the image's signature is, as the
// command line gives them: the modes check an image against them, and the
// station passes them on to each of its runs, which checks again.
#pragma once

#include <cstddef>

// Keys given at once: the one in use and the next, for a rotation, with room.
constexpr size_t pubkeys_max = 4;

// --pubkey and --signature as given.
struct signature_trust {
    const char *pubkeys[pubkeys_max] = {};
    size_t pubkey_count = 0;
    const char *signature_path = nullptr;  // null: IMAGE.minisig beside the image
};
