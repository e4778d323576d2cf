// The devices of other identities dropped from a list, before a run chooses
// one or the listing prints them.
#include "hold/keep_identities.h"

#include <algorithm>

#include "device/identities.h"

size_t keep_identities(found_device *found, size_t count)
{
    return static_cast<size_t>(
        std::remove_if(found, found + count,
                       [](const found_device &d) { return identity_name(d.product_id) == nullptr; }) -
        found);
}
