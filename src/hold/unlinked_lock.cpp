// Finding a run that still holds a port's lock on an unlinked file. The
// kernel keeps an flock on the file, not on its name: once an operator has
// removed the file, a new run makes another one and would lock it beside the
// first. /proc/locks names each flock's holder and the file's device and
// inode; the holder's descriptor of it still names the path, marked deleted.
#include "hold/unlinked_lock.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr const char *deleted_mark = " (deleted)";

// Whether process pid has a descriptor of the file once at path, inode ino.
bool holds_deleted(int pid, const std::string &deleted_path, unsigned long long ino)
{
    char fd_dir[32];
    snprintf(fd_dir, sizeof fd_dir, "/proc/%d/fd", pid);
    DIR *d = opendir(fd_dir);
    if (d == nullptr)
        return false;
    bool holds = false;
    char target[4096];
    for (const dirent *e = readdir(d); e != nullptr && !holds; e = readdir(d)) {
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
        struct stat st;
        holds = n > 0 && static_cast<size_t>(n) == deleted_path.size() &&
                memcmp(target, deleted_path.data(), deleted_path.size()) == 0 &&
                fstatat(dirfd(d), e->d_name, &st, 0) == 0 && st.st_ino == ino;
    }
    closedir(d);
    return holds;
}

}  // namespace

bool lock_held_unlinked(const char *path, dev_t own_dev, ino_t own_ino)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return false;
    const std::string deleted_path = std::string(path) + deleted_mark;
    bool held = false;
    char line[256];
    while (!held && fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; a waiter's line has "->" for its kind.
        char kind[16];
        int pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major_no, &minor_no, &ino) != 5)
            continue;
        if (strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == getpid() || makedev(major_no, minor_no) != own_dev ||
            ino == own_ino)
            continue;
        held = holds_deleted(pid, deleted_path, ino);
    }
    fclose(locks);
    return held;
}
