// The in-process tiers' lock directory: one of their own per process, so that
// tests running side by side never find each other's ports busy; or the one
// a test names, to see what the tool makes of a directory in a given state.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hold/lock_dir.h"

namespace lock_dir_hooks {
std::string dir;
}

namespace {

std::string made;

void remove_made()
{
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
}

}  // namespace

const char *lock_dir()
{
    if (!lock_dir_hooks::dir.empty())
        return lock_dir_hooks::dir.c_str();
    if (made.empty()) {
        char tmpl[] = "/tmp/zimflash-locks.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        made = tmpl;
        atexit(remove_made);
    }
    return made.c_str();
}
