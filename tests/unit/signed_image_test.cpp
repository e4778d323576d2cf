// --inspect and the signature's options from main: the report's verdict is
// the update's on every image around the layout's boundaries, with no device
// opened; a signature is checked in --verify too, and each option that cannot
// go with another is refused in one line before any USB.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "tool_texts.h"

namespace {

using json = nlohmann::ordered_json;
using harness::PrintTo;

class Inspect : public ToolTest, public testing::WithParamInterface<images::BoundaryCase> {};

// The update runs on a device with a blank flash: a bootloader already in
// flash is the one thing a file cannot tell, and the report flags the images
// it would leave nothing to write.
TEST_P(Inspect, GivesTheVerdictOfAnUpdateWithoutADevice)
{
    const images::BoundaryCase &c = GetParam();
    std::string path = write_file("fw.bin", c.image);
    Run text = run({"--inspect", path});
    Run as_json = run({"--json", "--inspect", path});
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    sim::attach(sim::flash_pid);
    Run update = run(path);
    EXPECT_EQ(text.status, update.status) << text.out << update.out;
    EXPECT_EQ(as_json.status, update.status);
    EXPECT_EQ(harness::last_line(text.out).starts_with("an update would accept it"), update.status == 0) << text.out;
    json o = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(o.is_object()) << as_json.out;
    EXPECT_EQ(o["accepted"], update.status == 0);
    EXPECT_EQ(o["refusal"].is_null(), update.status == 0);
    EXPECT_EQ(o["size"], c.image.size());
    // An image longer than the tool loads has no digest the tool could pin.
    EXPECT_EQ(o["sha256"], c.image.size() <= wire::image_max_bytes ? json(harness::sha256_hex(c.image)) : json());
    EXPECT_EQ(o["signature"], nullptr);
    EXPECT_EQ(o["bootloader_only"], c.image.size() <= wire::app_offset);
    // What the update does to a device that holds the image's bootloader is
    // the case's own: a refusal there is the flag's.
    if (c.bootloader_in_flash && !c.output.empty()) {
        EXPECT_EQ(o["bootloader_only"], true);
        EXPECT_EQ(o["accepted"], true);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Inspect, testing::ValuesIn(images::boundary_cases()),
                         [](const auto &info) { return info.param.name; });

// Keys and signatures by the real minisign, in the test's folder.
class SignedImage : public ToolTest {
protected:
    std::string key(const std::string &name)
    {
        std::string pub = dir + "/" + name + ".pub";
        std::string cmd = "minisign -G -W -p " + pub + " -s " + dir + "/" + name + ".sec >/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return pub;
    }
    void sign(const std::string &path, const std::string &name)
    {
        std::string cmd =
            "minisign -S -s " + dir + "/" + name + ".sec -m " + path + " -t 'release 1.2' </dev/null >/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

// --inspect names the signature's key and comment whether it holds or not;
// an update, --verify and --inspect refuse the same file alike, with the
// same line; with --sha256 as well, both must hold.
TEST_F(SignedImage, InspectAndVerifyCheckTheSignatureAsAnUpdateDoes)
{
    auto img = images::merged(harness::usual_image_bytes);
    std::string good = key("good"), other = key("other");
    std::string path = write_file("fw.bin", img);
    sign(path, "good");
    Run taken = run({"--json", "--pubkey", good, "--inspect", path});
    EXPECT_EQ(taken.status, 0) << taken.out;
    json o = json::parse(taken.out, nullptr, false);
    EXPECT_EQ(o["signature"]["algorithm"], "ED");
    EXPECT_EQ(o["signature"]["trusted_comment"], "release 1.2");
    EXPECT_EQ(o["signature"]["verified"], true);
    std::string id = o["signature"]["key_id"];
    Run refused = run({"--json", "--pubkey", other, "--inspect", path});
    EXPECT_EQ(refused.status, 255);
    o = json::parse(refused.out, nullptr, false);
    EXPECT_EQ(o["signature"]["key_id"], id);
    EXPECT_EQ(o["signature"]["verified"], false);
    const std::string line = texts::untrusted_key(path + ".minisig", id);
    EXPECT_EQ(o["refusal"], line.substr(0, line.size() - 1));
    EXPECT_EQ(harness::last_line(run({"--pubkey", other, "--inspect", path}).out),
              "an update would refuse it: " + line.substr(0, line.size() - 1));
    sim::attach(sim::flash_pid);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--pubkey", other, "--verify", path},
                                                 std::vector<std::string>{"--pubkey", other, path}}) {
        Run r = run(args);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.status, 255);
    }
    // With a pin too, both must hold, whichever fails.
    const std::string digest = harness::sha256_hex(img), wrong(64, '0');
    EXPECT_EQ(run({"--sha256", digest, "--pubkey", other, path}).out, line);
    EXPECT_EQ(run({"--sha256", wrong, "--pubkey", good, path}).out, texts::sha256_differs(path, digest, wrong));
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(run({"--sha256", digest, "--pubkey", good, path}).status, 0);
    Run update = run({"--pubkey", other, "--pubkey", good, "--result", record_path(), path});
    EXPECT_EQ(update.status, 0) << update.out;
    json rec = harness::take_record(record_path());
    EXPECT_EQ(rec["image"]["signature"], json({{"key_id", id}, {"trusted_comment", "release 1.2"}}));
    Run verify = run({"--pubkey", good, "--result", record_path(), "--verify", path});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(harness::take_record(record_path())["image"]["signature"]["key_id"], id);
}

// Each option that has nothing to act on, or that a mode cannot use.
TEST_F(SignedImage, OptionsThatCannotGoTogetherAreRefusedBeforeAnyUsb)
{
    std::string path = write_file("fw.bin", images::merged(harness::usual_image_bytes));
    sim::attach(sim::flash_pid);
    const std::string k = "k.pub";
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"signature_without_a_key",
         {"--signature", "s", path},
         "Give --pubkey with --signature" + std::string(texts::usage)},
        {"a_key_for_a_read_out",
         {"--pubkey", k, "--read", "out"},
         "Option --pubkey cannot go with --read" + std::string(texts::usage)},
        {"five_keys",
         {"--pubkey", k, "--pubkey", k, "--pubkey", k, "--pubkey", k, "--pubkey", k, path},
         "Give --pubkey at most 4 times" + std::string(texts::usage)},
        {"json_without_inspect", {"--json", path}, "Give --inspect with --json" + std::string(texts::usage)},
        {"inspect_at_a_port",
         {"--port", "1-1", "--inspect", path},
         "Option --port cannot go with --inspect" + std::string(texts::usage)},
        {"inspect_and_verify",
         {"--verify", path, "--inspect", path},
         "Option --inspect goes with no other mode, not --inspect" + std::string(texts::usage)},
        {"inspect_with_a_word_after",
         {"--inspect", path, "more"},
         "Option --inspect takes nothing more, not more" + std::string(texts::usage)},
        {"signature_given_twice",
         {"--pubkey", k, "--signature", "s", "--signature", "s", path},
         texts::given_twice("--signature")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(sim::model().log.size(), 0u);
}

}  // namespace
