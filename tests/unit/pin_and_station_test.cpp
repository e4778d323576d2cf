// --sha256 and --station from main: a pinned image is written only when its
// digest is the one given, in either case, and refused before any USB when it
// is not or when the digest is malformed; a station's name is recorded as
// given, and refused before any USB when it is empty, too long or holds a
// control character.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "harness.h"
#include "tool_texts.h"

namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t image_bytes = harness::usual_image_bytes;

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

struct PinCase {
    const char *name;
    std::vector<std::string> args;  // before the image; $D: the image's digest, $I: the image
    std::string out;                // for a refusal; "": the run goes on to the device
    json failure = nullptr;         // the record's, for a run that got as far as its record
};

class Pins : public ToolTest {
protected:
    std::string subst(std::string s, const std::string &digest, const std::string &image)
    {
        for (auto [from, to] : {std::pair{"$D", digest}, std::pair{"$I", image}}) {
            for (size_t at; (at = s.find(from)) != std::string::npos;)
                s.replace(at, 2, to);
        }
        return s;
    }
};

// Every refusal is one line and status 255 with no libusb context made: the
// device is never looked at. A match goes on to the device, whatever the
// case of the digest's letters.
TEST_F(Pins, TheImageIsWrittenOnlyUnderItsOwnDigest)
{
    auto img = images::merged(image_bytes);
    auto other = img;
    other[0x33000] ^= 0x01;  // the same trailer would not check, but the digest is what is asked
    const std::string digest = harness::sha256_hex(img), other_digest = harness::sha256_hex(other);
    const std::string cut = digest.substr(0, 63), long_one = digest + "0";
    const std::string odd = digest.substr(0, 63) + "g";
    PinCase cases[] = {
        {"lower_case_matches", {"--sha256", "$D"}, ""},
        {"upper_case_matches", {"--sha256", upper(digest)}, ""},
        {"verify_under_its_digest", {"--sha256", upper(digest), "--verify"}, ""},
        {"another_image", {"--sha256", other_digest}, texts::sha256_differs("$I", digest, other_digest),
         "image_refused"},
        {"verify_another_image", {"--sha256", other_digest, "--verify"},
         texts::sha256_differs("$I", digest, other_digest), "image_refused"},
        {"63_digits", {"--sha256", cut}, texts::bad_sha256(cut)},
        {"65_digits", {"--sha256=" + long_one}, texts::bad_sha256(long_one)},
        {"not_hex", {"--sha256", odd}, texts::bad_sha256(odd)},
        {"empty", {"--sha256", ""}, texts::bad_sha256("")},
        {"given_twice", {"--sha256", "$D", "--sha256", "$D"}, texts::given_twice("--sha256")},
        {"with_a_read_out", {"--sha256", "$D", "--read", "$I.out"}, texts::sha256_with_read},
        {"a_station_with_another_image", {"--all", "--sha256", other_digest},
         texts::sha256_differs("$I", digest, other_digest)},
        {"a_station_with_63_digits", {"--watch", "--sha256", cut}, texts::bad_sha256(cut)},
    };
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The flash holds the image already: an update and a verify both succeed.
        std::vector<uint8_t> flash(sim::flash_bytes, 0xFF);
        auto part = images::flash_part(img);
        std::copy(part.begin(), part.end(), flash.begin());
        next_world(sim::flash_pid, flash);
        std::string image = write_file("fw.bin", img);
        std::vector<std::string> args = {"--result", record_path()};
        for (const std::string &a : c.args)
            args.push_back(subst(a, digest, image));
        if (std::find(args.begin(), args.end(), "--read") == args.end())
            args.push_back(image);
        Run r = run(args);
        std::filesystem::remove(image + ".out");
        if (c.out.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_GT(fake_libusb::contexts_created(), 0);
            json rec = harness::take_record(record_path());
            EXPECT_EQ(rec["image"]["sha256"], digest);
            continue;
        }
        EXPECT_EQ(r.out, subst(c.out, digest, image));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(fake_libusb::contexts_created(), 0);
        EXPECT_EQ(sim::model().log.size(), 0u);
        std::vector<json> recs = harness::records(record_path());
        std::filesystem::remove(record_path());
        if (c.failure.is_null()) {
            EXPECT_EQ(recs.size(), 0u) << "a command line refused, or a station, writes no record";
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0]["failure"], c.failure);
        EXPECT_EQ(recs[0]["result"], "refused");
        EXPECT_EQ(recs[0]["image"]["sha256"], digest) << "the digest the image has, not the one asked";
    }
}

// A name a collector groups records by, and a line shows: at most 128 bytes,
// none of them a control character; UTF-8 recorded as it is, other bytes as
// U+FFFD, as every word of the record.
TEST_F(ToolTest, StationNamesAreRecordedOrRefusedBeforeAnyUsb)
{
    struct {
        const char *name;
        std::string station;
        std::string out;       // "": taken
        std::string recorded;  // for a name taken
    } cases[] = {
        {"too_long", std::string(129, 'S'), texts::too_long("--station", 129), ""},
        {"escape_sequence", "bench\x1B[2J", texts::bad_station("bench\\x1B[2J"), ""},
        {"newline", "bench\n7", texts::bad_station("bench\\n7"), ""},
        {"delete", "bench\x7F", texts::bad_station("bench\\x7F"), ""},
        {"empty", "", texts::bad_station("\"\""), ""},
        {"longest", std::string(128, 'S'), "", std::string(128, 'S')},
        {"utf_8", "B\xC3\xA4nk 7", "", "B\u00e4nk 7"},
        {"not_utf_8", "bench\xFF", "", "bench\uFFFD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_world(sim::flash_pid, std::vector<uint8_t>(sim::flash_bytes, 0xFF));
        std::string image = write_file("fw.bin", images::merged(image_bytes));
        Run r = run({"--station", c.station, "--result", record_path(), image});
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(fake_libusb::contexts_created(), 0);
            EXPECT_FALSE(std::filesystem::exists(record_path()));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(harness::take_record(record_path())["station"], c.recorded);
    }
}

}  // namespace
