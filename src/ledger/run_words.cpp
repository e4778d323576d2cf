// The run's fixed strings, and the two decisions they name.
#include "ledger/run_words.h"

#include <iterator>

namespace {

constexpr const char *phase_words[run_phase_count] = {"", "wait", "boot", "check", "erase", "write", "read_back"};
constexpr const char *result_words[run_result_count] = {"ok", "failed", "refused", "interrupted"};
constexpr const char *state_words[device_state_count] = {"untouched", "holds_image", "incomplete", "unknown"};
// In the order of run_failure; its none is a failed run that noted no class.
constexpr const char *failure_words[] = {"unclassified", "image_refused", "file_refused",    "port_busy",
                                         "lock_failed",  "no_device",     "boot_identity",   "erase_failed",
                                         "write_failed", "read_failed",   "verify_mismatch", "file_failed"};
static_assert(std::size(failure_words) == run_failure_count);

}  // namespace

// Refused: no flash command reached a device, so the run changed and read
// nothing there (a bad image, no device, the port busy, FILE existing).
run_result result_of(bool ok, bool stopped, const run_facts &f)
{
    if (ok)
        return run_result::ok;
    if (stopped)
        return run_result::interrupted;
    return f.commands_sent == 0 ? run_result::refused : run_result::failed;
}

// From what was sent and read back: an erase or program that went out, even
// unanswered, may have changed the flash. The cleanup of sector 0 that
// failed leaves the tool unable to say whether sector 0 still vouches for
// the bootloader.
device_state state_of(const run_facts &f)
{
    // A flash that held the image already is proved without a change.
    if (f.read_back_matched)
        return device_state::holds_image;
    if (f.flash_changes_sent == 0)
        return device_state::untouched;
    return f.sector_0_left ? device_state::unknown : device_state::incomplete;
}

const char *phase_word(run_phase p)
{
    return phase_words[static_cast<size_t>(p)];
}

const char *result_word(run_result r)
{
    return result_words[static_cast<size_t>(r)];
}

const char *state_word(device_state s)
{
    return state_words[static_cast<size_t>(s)];
}

const char *failure_word(run_failure f)
{
    return failure_words[static_cast<size_t>(f)];
}
