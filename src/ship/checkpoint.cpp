// The checkpoints in the shipper's state folder, one small text file per
// followed file: a line "DEV INO OFFSET HEADHEX" for the file at its path,
// and one more for the file before its last rotation while it is followed.
#include "ship/checkpoint.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/new_file.h"

namespace {

// Two lines of three numbers and a head in hex.
constexpr size_t checkpoint_text_bytes_max = 512;

bool kept_as_is(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The folder's entry must reach the disk too, or a power cut after the
// rename may bring the old checkpoint back: harmless (lines sent again are
// dropped by their run id), but work done twice.
int sync_folder_of(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int ret = fsync(fd);
    close(fd);
    return ret;
}

std::string hex_of(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

int bytes_of(const char *hex, std::string *out)
{
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 > checkpoint_head_bytes_max)
        return -1;
    out->clear();
    for (size_t i = 0; i < n; i += 2) {
        unsigned byte;
        if (sscanf(hex + i, "%2x", &byte) != 1)
            return -1;
        *out += static_cast<char>(byte);
    }
    return 0;
}

std::string line_of(const file_place &p)
{
    char text[checkpoint_text_bytes_max];
    snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %s\n", p.dev, p.ino, p.offset,
             hex_of(p.head).c_str());
    return text;
}

int place_of(const char *line, file_place *p)
{
    char head[2 * checkpoint_head_bytes_max + 1] = "";
    int fields = sscanf(line, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %128[0-9a-f]", &p->dev, &p->ino, &p->offset, head);
    return fields < 3 || bytes_of(head, &p->head) < 0 ? -1 : 0;
}

}  // namespace

int checkpoint_path(const char *state_dir, const std::string &file, std::string *out)
{
    std::string name;
    char three[4];
    for (unsigned char c : file) {
        if (kept_as_is(c)) {
            name += static_cast<char>(c);
        } else {
            snprintf(three, sizeof three, "%%%02X", c);
            name += three;
        }
    }
    name += ".pos";
    if (name.size() > NAME_MAX) {
        printf("zimflash-ship: %s: the path is too long to name its checkpoint\n", file.c_str());
        return -1;
    }
    *out = std::string(state_dir) + "/" + name;
    return 0;
}

int checkpoint_load(const std::string &path, checkpoint *cp)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    char text[checkpoint_text_bytes_max + 1];
    ssize_t n = fd < 0 ? -1 : read(fd, text, checkpoint_text_bytes_max);
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (n < 0) {
        printf("zimflash-ship: checkpoint %s cannot be read: %s\n", path.c_str(), strerror(err));
        return -1;
    }
    text[n] = '\0';
    char *second = strchr(text, '\n');
    if (second != nullptr)
        *second++ = '\0';
    cp->has_previous = second != nullptr && *second != '\0';
    if (place_of(text, &cp->current) < 0 || (cp->has_previous && place_of(second, &cp->previous) < 0)) {
        printf("zimflash-ship: checkpoint %s is not one: it is ignored\n", path.c_str());
        return 0;
    }
    return 1;
}

namespace {

// A checkpoint holds places in files, nothing secret; its state folder
// keeps it from others.
constexpr mode_t checkpoint_mode = 0644;

}  // namespace

int checkpoint_save(const std::string &path, const checkpoint &cp)
{
    std::string text = line_of(cp.current);
    if (cp.has_previous)
        text += line_of(cp.previous);
    new_file f;
    if (replace_file(&f, path.c_str(), text.data(), text.size(), checkpoint_mode) < 0 || sync_folder_of(path) < 0) {
        printf("zimflash-ship: checkpoint %s cannot be written: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
