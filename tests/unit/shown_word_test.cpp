// Words from the command line in the tool's lines: a control character in a
// port, a path or an option is shown escaped, so that every message stays
// one line; an ordinary word prints as it is.
#include "common/shown_word.h"

#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

TEST(ShownWord, EscapesControlCharactersAndBytesNotUtf8Only)
{
    struct {
        const char *word;
        const char *shown;
    } cases[] = {
        {"", ""},
        {"fw.bin", "fw.bin"},
        // Blanks, a backslash and UTF-8 are no control characters.
        {"/tmp/a b/\xC3\xBC\\x.bin", "/tmp/a b/\xC3\xBC\\x.bin"},
        {"1-1\n", "1-1\\n"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x01\x1B[2J\x1F ~\x7F", "\\x01\\x1B[2J\\x1F ~\\x7F"},
        // C1 controls, as UTF-8 and as a raw byte (CSI both), and bytes that
        // are not UTF-8: a stray continuation, a cut sequence, an overlong
        // form, a surrogate. A no-break space and a wide character stay.
        {"a\xC2\x9B[2J", "a\\xC2\\x9B[2J"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},
        {"b\x9B" "31m", "b\\x9B31m"},
        {"\xE6\xA7", "\\xE6\\xA7"},
        {"\xC0\xAF \xED\xA0\x80 \xE6\xA7\xBD", "\\xC0\\xAF \\xED\\xA0\\x80 \xE6\xA7\xBD"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(shown(c.word).text, c.shown) << c.shown;
}

// A path as long as the system takes fits even with every byte escaped; a
// longer word is cut, and says so.
TEST(ShownWord, AWordTooLongToShowIsCutWithAMark)
{
    auto repeat = [](const std::string &s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += s;
        return out;
    };
    EXPECT_EQ(shown(std::string(4096, '\x01').c_str()).text, repeat("\\x01", 4096));
    EXPECT_EQ(shown(std::string(4097, '\x01').c_str()).text, repeat("\\x01", 4096) + "...");
    EXPECT_EQ(shown(std::string(16384, 'a').c_str()).text, std::string(16384, 'a'));
    EXPECT_EQ(shown(std::string(16385, 'a').c_str()).text, std::string(16384, 'a') + "...");
}

struct EscapeCase {
    const char *name;
    uint16_t pid;                   // the device attached
    std::vector<std::string> args;  // $D: the scratch folder, IMAGE: a good image
    std::string line;               // $D as in args
    std::vector<std::string> files = {};  // made first, under $D, with `image`
    std::vector<uint8_t> image = images::merged(0x32000 + 1000);
};

class Escape : public ToolTest, public testing::WithParamInterface<EscapeCase> {
protected:
    std::string placed(std::string s)
    {
        for (size_t at; (at = s.find("$D")) != std::string::npos;)
            s.replace(at, 2, dir);
        return s;
    }
};

// Each message is one line, whichever word it repeats.
TEST_P(Escape, AWordWithAControlCharacterStaysOnItsLine)
{
    const EscapeCase &c = GetParam();
    sim::attach(c.pid);
    std::string image = write_file("fw.bin", images::merged(0x32000 + 1000));
    for (const std::string &f : c.files)
        write_file(f, c.image);
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "IMAGE" ? image : placed(a));
    Run r = run(args);
    EXPECT_EQ(r.out, placed(c.line));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.status, 255);
}

const std::vector<uint8_t> four_ones = {0xFF, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> bad_trailer()
{
    auto img = images::merged(0x32000 + 1000);
    img.back() ^= 0xFF;
    return img;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escape,
    testing::Values(
        EscapeCase{"port", sim::flash_pid, {"--port", "1-1\n", "IMAGE"}, texts::bad_port("1-1\\n")},
        EscapeCase{"unknown_option", sim::flash_pid, {"--x\ny", "IMAGE"}, texts::unknown_option("--x\\ny")},
        EscapeCase{"wait", sim::flash_pid, {"--wait", "5\r", "IMAGE"}, texts::bad_wait("5\\r")},
        EscapeCase{"option_after_the_image", sim::flash_pid, {"IMAGE", "--port\n1-3"},
                   texts::option_after_image("--port\\n1-3")},
        EscapeCase{"missing_image", sim::flash_pid, {"$D/no\nsuch.bin"}, texts::file_missing("$D/no\\nsuch.bin")},
        EscapeCase{"bad_image", sim::flash_pid, {"$D/bad\nname.bin"}, texts::not_correct("$D/bad\\nname.bin"),
                   {"bad\nname.bin"}, bad_trailer()},
        EscapeCase{"image_with_nothing_to_write", sim::fallback_pid, {"$D/\x1B.bin"},
                   texts::nothing_to_write("$D/\\x1B.bin"), {"\x1B.bin"}, four_ones},
        EscapeCase{"image_with_nothing_to_verify", sim::flash_pid, {"--verify", "$D/a\tb.bin"},
                   texts::nothing_to_verify("$D/a\\tb.bin"), {"a\tb.bin"}, four_ones},
        EscapeCase{"read_into_a_missing_folder", sim::flash_pid, {"--read", "$D/no\ndir/out.bin"},
                   texts::file_failed("$D/no\\ndir/out.bin", "create", "No such file or directory")},
        EscapeCase{"read_over_a_file", sim::flash_pid, {"--read", "$D/have\n.bin"},
                   texts::file_exists("$D/have\\n.bin"), {"have\n.bin"}},
        // A station refuses its own words before any run.
        EscapeCase{"station_ports", sim::flash_pid, {"--all", "--ports", "1-2\n", "IMAGE"},
                   texts::station::ports_bad("1-2\\n")},
        EscapeCase{"station_labels", sim::flash_pid, {"--all", "--labels", "$D/no\nlabels", "IMAGE"},
                   texts::station::cannot_read_labels("$D/no\\nlabels", "No such file or directory")},
        EscapeCase{"station_log_dir", sim::flash_pid, {"--watch", "--log-dir", "$D/no\ndir", "IMAGE"},
                   texts::station::log_dir_refused("$D/no\\ndir")}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
