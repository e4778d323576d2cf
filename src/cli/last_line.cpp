// The tap on standard output. The tool prints with puts and printf from every
// layer; catching its last line here, where the bytes go out, needs no
// change to any of them.
#include "cli/last_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_whole.h"

namespace {

FILE *original_stdout = nullptr;
FILE *tap = nullptr;
// The tap's buffer: stdio would give a cookie stream 8 KiB fully buffered,
// whatever descriptor 1 is, so the tap brings its own, sized as glibc sizes
// stdout's.
char tap_buffer[BUFSIZ];
std::string line_under_way;
std::string last_whole_line;

void remember(const char *buf, size_t size)
{
    const char *end = buf + size;
    while (buf < end) {
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end - buf)));
        if (newline == nullptr) {
            line_under_way.append(buf, end);
            return;
        }
        line_under_way.append(buf, newline);
        last_whole_line.swap(line_under_way);
        line_under_way.clear();
        buf = newline + 1;
    }
}

// What stdio would have written to descriptor 1 itself, and with the same
// result: a failed write (a closed pipe) loses the bytes as it would.
ssize_t tap_write(void *, const char *buf, size_t size)
{
    remember(buf, size);
    size_t done = write_whole(STDOUT_FILENO, buf, size);
    return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

// As glibc buffers stdout: by lines on a terminal, else fully, by the
// descriptor's block size when that is smaller than BUFSIZ.
void buffer_as_stdout(FILE *stream)
{
    int mode = _IOFBF;
    size_t size = BUFSIZ;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0) {
        if (S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO))
            mode = _IOLBF;
        if (st.st_blksize > 0 && static_cast<size_t>(st.st_blksize) < size)
            size = static_cast<size_t>(st.st_blksize);
    }
    setvbuf(stream, tap_buffer, mode, size);
}

}  // namespace

int last_line_start()
{
    if (tap != nullptr)
        return 0;
    line_under_way.clear();
    last_whole_line.clear();
    fflush(stdout);
    cookie_io_functions_t io = {nullptr, tap_write, nullptr, nullptr};
    tap = fopencookie(nullptr, "w", io);
    if (tap == nullptr)
        return -1;
    buffer_as_stdout(tap);
    original_stdout = stdout;
    stdout = tap;
    return 0;
}

std::string last_line_stop()
{
    if (tap == nullptr)
        return {};
    fflush(tap);
    stdout = original_stdout;
    fclose(tap);
    tap = nullptr;
    return line_under_way.empty() ? last_whole_line : line_under_way;
}
