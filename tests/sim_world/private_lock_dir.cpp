// The in-process tiers' lock directory: one of their own per process, so that
// tests running side by side never find each other's ports busy.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "station/lock_dir.h"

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
    if (made.empty()) {
        char tmpl[] = "/tmp/zimflash-locks.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        made = tmpl;
        atexit(remove_made);
    }
    return made.c_str();
}
