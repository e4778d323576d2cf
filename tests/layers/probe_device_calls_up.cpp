// A source of the device link that calls up into the image code: the link
// of the device room alone must fail on it.
#include <cstdint>

uint64_t get_file_size(const char *path);

uint64_t probe_device_calls_up()
{
    return get_file_size("");
}
