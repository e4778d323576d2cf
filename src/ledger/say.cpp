// The one place where a message meets standard output and the ledger, which
// keeps the last line here, beside the run's facts.
#include "ledger/say.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string line_under_way;
std::string last_whole_line;

void note(const char *text, size_t bytes)
{
    const char *end = text + bytes;
    while (text < end) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(end - text)));
        if (newline == nullptr) {
            line_under_way.append(text, end);
            return;
        }
        line_under_way.append(text, newline);
        last_whole_line.swap(line_under_way);
        line_under_way.clear();
        text = newline + 1;
    }
}

std::string formatted(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0)
        return {};
    std::string text(static_cast<size_t>(n), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// The bytes go out through stdout as printf would hand them on, a %c of 0
// included; the ledger notes them whether or not the descriptor takes them.
void say_text(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    note(text.data(), text.size());
}

}  // namespace

void say_line(const char *line)
{
    puts(line);
    note(line, strlen(line));
    note("\n", 1);
}

void say_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    say_text(text);
}

void say_progress(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    say_text(text);
    fflush(stdout);
}

std::string said_last_line()
{
    return line_under_way.empty() ? last_whole_line : line_under_way;
}

void said_forget()
{
    line_under_way.clear();
    last_whole_line.clear();
}
