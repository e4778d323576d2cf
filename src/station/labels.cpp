// The labels file of a station, read whole before any USB.
#include "station/labels.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ledger/say.h"
#include "common/shown_word.h"

namespace {

// The next word of *p: bytes above the blank, none of them a control byte.
size_t next_word(const char **p)
{
    while (**p == ' ' || **p == '\t')
        ++*p;
    size_t n = 0;
    while (static_cast<unsigned char>((*p)[n]) > ' ' && (*p)[n] != 0x7F)
        n++;
    return n;
}

// A line without its comment and newline; 0 for a blank one, 1 when taken.
// A NUL byte would end the label early, giving the run a label the file does
// not hold: such a line is no PORT LABEL.
int take_line(char *line, size_t n, const char *path, unsigned number, label_table *t)
{
    if (memchr(line, '\0', n) != nullptr) {
        say_format("--labels %s line %u holds a NUL byte\n", shown(path).text, number);
        return -1;
    }
    line[strcspn(line, "#\r\n")] = '\0';
    const char *p = line;
    size_t port_n = next_word(&p);
    const char *port_text = p;
    p += port_n;
    size_t label_n = next_word(&p);
    const char *label = p;
    p += label_n;
    next_word(&p);
    if (port_n == 0 && *p == '\0')
        return 0;
    char word[port_text_bytes] = "";
    if (port_n < sizeof word)
        memcpy(word, port_text, port_n);
    port_label e;
    if (label_n == 0 || *p != '\0' || port_n >= sizeof word || parse_port(word, &e.port) < 0) {
        say_format("--labels %s line %u is not PORT LABEL (a port as zimflash --list shows it, then one word)\n",
                   shown(path).text, number);
        return -1;
    }
    if (label_of(*t, e.port)[0] != '\0') {
        say_format("--labels %s line %u: port %s is labelled twice\n", shown(path).text, number, word);
        return -1;
    }
    if (label_n > label_bytes_max || t->count == station_ports_max) {
        say_format("--labels %s line %u: %s\n", shown(path).text, number,
                   label_n > label_bytes_max ? "the label is longer than 128 bytes" : "more than 128 ports");
        return -1;
    }
    memcpy(e.label, label, label_n);
    e.label[label_n] = '\0';
    t->entries[t->count++] = e;
    return 1;
}

int read_lines(FILE *f, const char *path, label_table *t)
{
    char *line = nullptr;
    size_t room = 0;
    int ret = 0;
    unsigned number = 0;
    errno = 0;
    for (ssize_t n; ret >= 0 && (n = getline(&line, &room, f)) >= 0;)
        ret = take_line(line, static_cast<size_t>(n), path, ++number, t);
    if (ret >= 0 && ferror(f)) {
        say_format("Cannot read --labels %s: %s\n", shown(path).text, strerror(errno));
        ret = -1;
    }
    free(line);
    return ret < 0 ? -1 : 0;
}

// O_NONBLOCK: a FIFO opens at once, without a writer, and is then refused
// instead of holding the station before any USB. A directory keeps the
// kernel's own message for it.
FILE *open_labels(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const char *why = fd < 0 || fstat(fd, &st) != 0 ? strerror(errno)
                      : S_ISDIR(st.st_mode)         ? strerror(EISDIR)
                      : !S_ISREG(st.st_mode)        ? "not a regular file"
                                                    : nullptr;
    FILE *f = why == nullptr ? fdopen(fd, "r") : nullptr;
    if (why == nullptr && f == nullptr)
        why = strerror(errno);
    if (why != nullptr) {
        say_format("Cannot read --labels %s: %s\n", shown(path).text, why);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

}  // namespace

int read_labels(const char *path, label_table *table)
{
    table->count = 0;
    if (path == nullptr)
        return 0;
    FILE *f = open_labels(path);
    if (f == nullptr)
        return -1;
    int ret = read_lines(f, path, table);
    fclose(f);
    return ret;
}

const char *label_of(const label_table &table, const usb_port &port)
{
    for (size_t i = 0; i < table.count; i++) {
        if (same_port(table.entries[i].port, port))
            return table.entries[i].label;
    }
    return "";
}
