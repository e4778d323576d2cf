// The command line: options before the image, "--" ends them, and a wrong
// command line says so in one line and touches no USB.
#include <cstring>

#include "cli/options.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::port_text;
using harness::PrintTo;

using texts::option_after_image;

// Rows are filled by position, and fields left out keep the defaults, which stand for an option
// not given. A row that sets a later field must spell out those before it, as "wait_with_equals"
// gives "" for the port to reach the wait. A new field therefore belongs at the end, with a
// default.
struct ParseCase {
    const char *name;
    std::vector<std::string> args;
    std::string image = "";  // none
    std::string port = "";   // no --port
    // 0 can stand for no --wait because the option itself refuses 0 and takes 1 to 3600.
    uint32_t wait_s = 0;
    run_mode mode = run_mode::update;
    std::string read_path = "";  // no --read
};

// Needs no ToolTest: parse_options is called directly, without running the tool or attaching a
// device.
class Parse : public testing::TestWithParam<ParseCase> {};

// A command line that is taken must also print nothing, so a warning added to the parser would
// fail every row here.
TEST_P(Parse, TakesOptionsBeforeTheImage)
{
    const ParseCase &c = GetParam();
    // The first word is the program's name, as in main's argv, so the row's own words start at
    // index 1.
    std::vector<std::string> words = {"zimflash"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // These pointers lead into the strings of words, which is why words is filled first: growing
    // it afterwards could move the strings and leave argv dangling.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // The closing null is not counted in the argc passed below. For {"fw.bin"} argc is 2 and argv
    // has three entries.
    argv.push_back(nullptr);
    options opt;
    std::string out;
    int ret = 0;
    out = harness::captured([&] { ret = parse_options(static_cast<int>(words.size()), argv.data(), &opt); });
    // Stops here on a refusal, showing what was printed, because the fields of opt are worth
    // comparing only after a successful parse.
    ASSERT_EQ(ret, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(opt.mode, c.mode);
    // A null image becomes "" before the comparison, since a std::string must not be built from a
    // null pointer. The read path below is treated the same way.
    EXPECT_EQ(opt.image != nullptr ? std::string(opt.image) : "", c.image);
    // The port is read only when has_port is set, and is turned back into text so that a row can
    // state it as typed.
    EXPECT_EQ(opt.has_port ? port_text(opt.port) : "", c.port);
    EXPECT_EQ(opt.wait_s, c.wait_s);
    EXPECT_EQ(opt.read_path != nullptr ? std::string(opt.read_path) : "", c.read_path);
}

// An option that takes a value takes the next word whatever it looks like, so "--read" "--list"
// reads out to a file named --list. --help is an option only when alone; after "--port" "1-1" it
// is the image's path. --verify brings the image as its own value, and a "--" after it changes
// nothing. The lambda turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(ParseCase{"image_alone", {"fw.bin"}, "fw.bin"},
                    ParseCase{"plain_words_after_the_image_are_ignored", {"fw.bin", "1-3", "fw2.bin"}, "fw.bin"},
                    ParseCase{"plain_words_after_dash_dash_and_the_image", {"--", "-", "x"}, "-"},
                    ParseCase{"port", {"--port", "1-4.2", "fw.bin"}, "fw.bin", "1-4.2"},
                    ParseCase{"port_with_equals", {"--port=12-1.12", "fw.bin"}, "fw.bin", "12-1.12"},
                    ParseCase{"wait_and_port", {"--wait", "3600", "--port", "255-1", "fw.bin"}, "fw.bin", "255-1", 3600},
                    ParseCase{"wait_with_equals", {"--wait=1", "fw.bin"}, "fw.bin", "", 1},
                    ParseCase{"dash_dash_ends_options", {"--", "--port"}, "--port"},
                    ParseCase{"dash_is_a_path", {"-"}, "-"},
                    ParseCase{"help_among_others_is_a_path", {"--port", "1-1", "--help"}, "--help", "1-1"},
                    ParseCase{"help_alone", {"--help"}, "", "", 0, run_mode::help},
                    ParseCase{"h_alone_is_help", {"-h"}, "", "", 0, run_mode::help},
                    ParseCase{"version_alone", {"--version"}, "", "", 0, run_mode::version},
                    ParseCase{"list", {"--list"}, "", "", 0, run_mode::list},
                    ParseCase{"verify", {"--verify", "fw.bin"}, "fw.bin", "", 0, run_mode::verify},
                    ParseCase{"verify_at_a_port_with_equals",
                              {"--port", "3-4.2", "--wait", "5", "--verify=fw.bin"},
                              "fw.bin",
                              "3-4.2",
                              5,
                              run_mode::verify},
                    ParseCase{"verify_then_dash_dash", {"--verify", "-", "--"}, "-", "", 0, run_mode::verify},
                    ParseCase{"read", {"--read", "out.bin"}, "", "", 0, run_mode::read_out, "out.bin"},
                    ParseCase{"read_after_wait", {"--wait=60", "--read", "--list"}, "", "", 60, run_mode::read_out,
                              "--list"}),
    [](const auto &info) { return std::string(info.param.name); });

// The word IMAGE in args and output stands for the path of a real image, which is known only once
// the test has its folder.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    std::string output;
};

// ToolTest is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in testing::Test a second time.
class Refusal : public ToolTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, SaysWhatIsWrongInOneLineWithoutUsb)
{
    const RefusalCase &c = GetParam();
    // A device is there to be found, so a count of zero contexts at the end shows that the tool
    // stopped early and not that it had nothing to open.
    sim::attach(sim::flash_pid);
    // The image exists and is readable in every row, which leaves the command line as the reason
    // for the refusal.
    std::string image = write_file("fw.bin", images::merged(0x32000 + 1000));
    std::vector<std::string> args;
    // Only an argument that is exactly IMAGE is swapped; one that merely contains it, such as
    // "--verify=IMAGE", would reach the tool as written.
    for (const auto &a : c.args)
        args.push_back(a == "IMAGE" ? image : a);
    std::string want = c.output;
    // Only the first IMAGE in the expected text is replaced, 5 being the length of that word, so a
    // row's output can name the path once.
    if (size_t at = want.find("IMAGE"); at != std::string::npos)
        want.replace(at, 5, image);
    Run r = run(args);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

// Where two options clash, the later one is named: --verify then --read blames --read, and the
// other way round. --list is refused with itself as the extra word when something came before it.
// For --wait, 0 and 3601 lie just outside the range, and a sign, a leading zero or a trailing
// letter is refused although a lenient number parser would take it. A lone "-" is a good image
// path, yet after the image it counts as an option like any other word with a dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"unknown_option", {"--force", "IMAGE"}, texts::unknown_option("--force")},
        RefusalCase{"short_option", {"-p", "1-1", "IMAGE"}, texts::unknown_option("-p")},
        RefusalCase{"option_with_a_longer_name", {"--portal", "IMAGE"}, texts::unknown_option("--portal")},
        RefusalCase{"value_on_a_flag", {"--list=1"}, texts::unknown_option("--list=1")},
        RefusalCase{"port_without_value", {"--port"}, texts::missing_value("--port")},
        RefusalCase{"wait_without_value", {"--port", "1-1", "--wait"}, texts::missing_value("--wait")},
        RefusalCase{"port_twice", {"--port", "1-1", "--port", "1-2", "IMAGE"}, texts::given_twice("--port")},
        RefusalCase{"wait_twice", {"--wait", "1", "--wait=2", "IMAGE"}, texts::given_twice("--wait")},
        RefusalCase{"wait_zero", {"--wait", "0", "IMAGE"}, texts::bad_wait("0")},
        RefusalCase{"wait_too_long", {"--wait", "3601", "IMAGE"}, texts::bad_wait("3601")},
        RefusalCase{"wait_not_a_number", {"--wait", "5s", "IMAGE"}, texts::bad_wait("5s")},
        RefusalCase{"wait_signed", {"--wait", "+5", "IMAGE"}, texts::bad_wait("+5")},
        RefusalCase{"wait_leading_zero", {"--wait", "05", "IMAGE"}, texts::bad_wait("05")},
        RefusalCase{"wait_huge", {"--wait", "99999999999", "IMAGE"}, texts::bad_wait("99999999999")},
        RefusalCase{"list_with_an_image", {"--list", "IMAGE"}, texts::takes_nothing_more("--list", "IMAGE")},
        RefusalCase{"list_with_a_port", {"--port", "1-1", "--list"}, texts::takes_nothing_more("--list", "--list")},
        RefusalCase{"verify_without_value", {"--verify"}, texts::missing_value("--verify")},
        RefusalCase{"read_without_value", {"--port", "1-1", "--read"}, texts::missing_value("--read")},
        RefusalCase{"verify_twice", {"--verify", "IMAGE", "--verify", "IMAGE"}, texts::given_twice("--verify")},
        RefusalCase{"verify_and_read", {"--verify", "IMAGE", "--read", "out.bin"}, texts::one_of_verify_read("--read")},
        RefusalCase{"read_and_verify", {"--read", "out.bin", "--verify", "IMAGE"},
                    texts::one_of_verify_read("--verify")},
        RefusalCase{"verify_then_an_image", {"--verify", "IMAGE", "IMAGE"},
                    texts::takes_nothing_more("--verify", "IMAGE")},
        RefusalCase{"read_then_an_image", {"--read", "out.bin", "--", "IMAGE"},
                    texts::takes_nothing_more("--read", "IMAGE")},
        RefusalCase{"list_then_verify", {"--list", "--verify", "IMAGE"},
                    texts::takes_nothing_more("--list", "--verify")},
        RefusalCase{"verify_then_list", {"--verify", "IMAGE", "--list"}, texts::takes_nothing_more("--list", "--list")},
        // The station's numbers: no single run has any to write.
        RefusalCase{"metrics_in_an_update", {"--metrics", "m.prom", "IMAGE"}, texts::station::needs_station("--metrics")},
        RefusalCase{"metrics_in_a_verify", {"--port", "1-1", "--metrics=m.prom", "--verify", "IMAGE"},
                    texts::station::needs_station("--metrics")},
        RefusalCase{"metrics_in_a_read", {"--read", "out.bin", "--metrics", "m.prom"},
                    texts::station::needs_station("--metrics")},
        RefusalCase{"metrics_twice", {"--all", "--metrics", "a.prom", "--metrics", "b.prom", "IMAGE"},
                    texts::given_twice("--metrics")},
        RefusalCase{"metrics_without_value", {"--watch", "--metrics"}, texts::missing_value("--metrics")},
        RefusalCase{"options_without_image", {"--port", "1-1", "--wait", "2"}, texts::please_use},
        RefusalCase{"dash_dash_without_image", {"--"}, texts::please_use},
        // Meant as options, each would change which device or what is done:
        // never ignored after the image.
        RefusalCase{"port_after_the_image", {"IMAGE", "--port", "1-3"}, option_after_image("--port")},
        RefusalCase{"port_with_equals_after_the_image", {"IMAGE", "--port=1-3"}, option_after_image("--port=1-3")},
        RefusalCase{"verify_after_the_image", {"IMAGE", "--verify", "x"}, option_after_image("--verify")},
        RefusalCase{"read_after_the_image", {"IMAGE", "--read", "y"}, option_after_image("--read")},
        RefusalCase{"wait_after_the_image", {"IMAGE", "--wait", "5"}, option_after_image("--wait")},
        RefusalCase{"list_after_the_image", {"IMAGE", "--list"}, option_after_image("--list")},
        RefusalCase{"help_after_the_image", {"IMAGE", "--help"}, option_after_image("--help")},
        RefusalCase{"version_after_the_image", {"IMAGE", "--version"}, option_after_image("--version")},
        RefusalCase{"unknown_short_option_after_the_image", {"IMAGE", "-x"}, option_after_image("-x")},
        RefusalCase{"dash_after_the_image", {"IMAGE", "-"}, option_after_image("-")},
        RefusalCase{"dash_dash_after_the_image", {"IMAGE", "--"}, option_after_image("--")},
        RefusalCase{"option_after_a_plain_word", {"--port", "1-1", "IMAGE", "extra", "--wait", "5"},
                    option_after_image("--wait")},
        // "--" makes the next word the image, not the words after it plain.
        RefusalCase{"option_after_dash_dash_and_the_image", {"--", "IMAGE", "--port", "1-3"},
                    option_after_image("--port")},
        RefusalCase{"option_after_an_image_named_help", {"--", "--help", "--version"},
                    option_after_image("--version")}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain word after the image is still ignored, as it always was.
TEST_F(ToolTest, PlainWordAfterTheImageStillUpdates)
{
    // The extra word looks like a port, but without --port it selects nothing. The whole output is
    // compared, so even a note about the ignored word would fail the test.
    sim::attach(sim::flash_pid);
    Run r = run({write_file("fw.bin", images::merged(0x32000 + 1000)), "1-3"});
    EXPECT_EQ(r.out, texts::update_1000);
    EXPECT_EQ(r.status, 0);
}

// Every way a port can be wrong: one line naming it, and no USB at all.
TEST_F(ToolTest, MalformedPortsAreRefusedBeforeAnyUsb)
{
    // Both numbers run from 1 to 255 in plain decimal, with no sign, space or leading zero, so 0
    // and 256 are tried on each side of the dash. 4294967297 is 2^32 + 1: kept in 32 bits it would
    // wrap to 1 and pass for port 1-1. The long chain has eight port numbers after the dash. The
    // empty string is a value that was given, so it is a bad port and not a missing value.
    const char *ports[] = {
        "",          "1",           "1-",         "-1",          "1-0",        "0-1",       "256-1",
        "1-256",     "1-1.",        "1-1..2",     "1-.1",        "1.1",        "1-1-2",     "+1-1",
        "1-+1",      " 1-1",        "1-1 ",       "1- 1",        "01-1",       "1-01",      "a-1",
        "1-1a",      "1-0x1",       "1-1.2.3.4.5.6.7.8",        "1-1000",      "1-4294967297",
        "1-1,2",     "1_1",
    };
    // The same good image follows every port, so the port is the only thing wrong in each run.
    std::string image = write_file("fw.bin", images::merged(0x32000 + 1000));
    sim::attach(sim::flash_pid);
    for (const char *p : ports) {
        // The quotes make the empty port and those with spaces visible in a failure message.
        SCOPED_TRACE(std::string("port \"") + p + "\"");
        Run r = run({"--port", p, image});
        EXPECT_EQ(r.out, texts::bad_port(p));
        EXPECT_EQ(r.status, 255);
    }
    // Checked once after the loop, since the count covers all the runs above: a single context
    // made for any of the ports fails it.
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

}  // namespace
