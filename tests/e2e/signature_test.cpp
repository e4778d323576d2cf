// Signed images with the real minisign: keys made by minisign -G -W, images
// signed by minisign -S. Each refusal is one line and status 255 before the
// device is opened; minisign -V takes exactly the signatures the tool takes.
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace {

using namespace e2e_test;

// A command's status and output, run outside the preload: minisign and
// python have no business with the testbed.
std::pair<int, std::string> outside(const std::string &cmd)
{
    FILE *p = popen(("env -u LD_PRELOAD " + cmd + " 2>&1 </dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int status = p != nullptr ? pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Signatures : public EndToEnd {
protected:
    // A key pair NAME.pub and NAME.sec; its key id as minisign shows it.
    std::string make_key(const std::string &name)
    {
        std::string pub = testbed.temp_path(name + ".pub"), sec = testbed.temp_path(name + ".sec");
        auto [status, out] = outside("minisign -G -W -p " + pub + " -s " + sec);
        EXPECT_EQ(status, 0) << out;
        // minisign 0.11 writes the id with no leading zeros there; the tool
        // writes all 16 digits.
        std::string text = contents(pub);
        size_t at = text.find("public key "), end = text.find('\n');
        if (at == std::string::npos || end == std::string::npos || end < at + 11)
            return "";
        std::string id = text.substr(at + 11, end - at - 11);
        return std::string(16 - std::min<size_t>(id.size(), 16), '0') + id;
    }

    // Signs path with key NAME into path.minisig, or into sig.
    void sign(const std::string &path, const std::string &name, const std::string &extra = "")
    {
        auto [status, out] = outside("minisign -S " + extra + " -s " + testbed.temp_path(name + ".sec") + " -m " +
                                     path + " -t 'release 1.2'");
        EXPECT_EQ(status, 0) << out;
    }

    std::string pub(const std::string &name) { return testbed.temp_path(name + ".pub"); }

    bool minisign_takes(const std::string &key, const std::string &path)
    {
        return outside("minisign -V -p " + pub(key) + " -m " + path).first == 0;
    }

    // The record's image.signature as python prints it.
    std::string signature_in_record(const std::string &record)
    {
        return outside("/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())"
                       "[\"image\"][\"signature\"])' " +
                       record)
            .second;
    }
};

// Each way a signature fails, on a copy of the signed image: the tool's one
// line, status 255, the device never opened; minisign -V agrees on each. The
// two forms minisign makes are taken, the record naming the key and comment.
TEST_F(Signatures, OnlyAnImageSignedByATrustedKeyReachesTheDevice)
{
    make_image(0x32000 + payload_bytes);
    // "spare" is trusted and signs nothing: the tool looks past it.
    std::string trusted = make_key("release"), other = make_key("other");
    make_key("spare");
    sim::attach(flash_pid);
    struct Case {
        const char *name;
        std::function<void(const std::string &image, const std::string &sig)> spoil;
        std::string out;  // $I the image, $S its signature; "" when taken
    } cases[] = {
        {"prehashed", [](auto &, auto &) {}, ""},
        {"legacy", [&](auto &i, auto &) { sign(i, "release", "-l"); }, ""},
        {"flipped_image_byte",
         [](auto &i, auto &) {
             std::string t = contents(i);
             std::vector<uint8_t> b(t.begin(), t.end());
             b[0x32000 + 0x100] ^= 0x01;
             images::seal(b);  // the image's own checks pass: only its signature can tell
             put(i, std::string(b.begin(), b.end()));
         },
         texts::signature_differs("$I", "$S")},
        {"flipped_signature_byte",
         [](auto &, auto &s) {
             std::string t = contents(s);
             size_t at = t.find('\n') + 1 + 40;  // within the signature's 64 bytes
             t[at] = t[at] == 'A' ? 'B' : 'A';
             put(s, t);
         },
         texts::signature_differs("$I", "$S")},
        {"edited_trusted_comment",
         [](auto &, auto &s) {
             std::string t = contents(s);
             t.replace(t.find("release 1.2"), 11, "release 1.3");
             put(s, t);
         },
         texts::comment_altered("$S")},
        {"another_key", [&](auto &i, auto &) { sign(i, "other"); }, texts::untrusted_key("$S", other)},
        {"no_minisig", [](auto &, auto &s) { std::filesystem::remove(s); }, texts::no_signature("$S")},
        {"a_directory",
         [](auto &, auto &s) {
             std::filesystem::remove(s);
             std::filesystem::create_directory(s);
         },
         "Signature file $S cannot be read: it is not a regular file\n"},
        {"truncated", [](auto &, auto &s) { put(s, contents(s).substr(0, 120)); },
         texts::not_a_signature("$S", "its second line is missing or not one line")},
        {"malformed",
         [](auto &, auto &s) {
             std::string t = contents(s);
             size_t from = t.find('\n') + 1;
             t.replace(from, t.find('\n', from) - from, "not base64");
             put(s, t);
         },
         texts::not_a_signature("$S", "its second line is not base64 of a minisign record")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = testbed.write_file(std::string(c.name) + ".bin", this->image);
        std::string sig = image + ".minisig";
        sign(image, "release");
        c.spoil(image, sig);
        int opens = testbed.opens(0);
        std::string record = testbed.temp_path(std::string(c.name) + ".jsonl");
        e2e::Run r = testbed.run({"--pubkey", pub("spare"), "--pubkey", pub("release"), "--result", record, image},
                                 unpaced());
        EXPECT_EQ(minisign_takes("release", image), c.out.empty());
        if (c.out.empty()) {
            EXPECT_EQ(r.out, update_head + success);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(signature_in_record(record), "{'key_id': '" + trusted + "', 'trusted_comment': 'release 1.2'}\n");
            continue;
        }
        std::string want = c.out;
        for (auto [from, to] : {std::pair{"$I", image}, std::pair{"$S", sig}}) {
            for (size_t at; (at = want.find(from)) != std::string::npos;)
                want.replace(at, 2, to);
        }
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, failed);
        EXPECT_EQ(testbed.opens(0), opens);
        EXPECT_EQ(signature_in_record(record), "None\n");
    }
}

// A key rotation: the image signed by the second of two keys is written by
// a station given both, with --signature naming where the signature is, and
// its metrics name that key; the station refuses the image when only the
// first key is trusted.
TEST_F(Signatures, AStationTrustsEachKeyItIsGiven)
{
    make_image(0x32000 + payload_bytes);
    make_key("old");
    std::string next = make_key("next");
    sign(image_path, "next");
    std::string sig = testbed.temp_path("release.minisig");
    std::filesystem::rename(image_path + ".minisig", sig);
    sim::attach(flash_pid);
    std::string metrics = testbed.temp_path("station.prom");
    e2e::Run taken = testbed.run({"--all", "--pubkey", pub("old"), "--pubkey", pub("next"), "--signature", sig,
                                  "--metrics", metrics, image_path});
    EXPECT_EQ(taken.status, 0) << taken.out;
    EXPECT_TRUE(taken.out.ends_with("1 updated, 0 failed\n")) << taken.out;
    EXPECT_NE(contents(metrics).find(",signature_key_id=\"" + next + "\"} 1\n"), std::string::npos)
        << contents(metrics);
    int opens = testbed.opens(0);
    e2e::Run refused = testbed.run({"--all", "--pubkey", pub("old"), "--signature", sig, image_path});
    EXPECT_EQ(refused.out, texts::untrusted_key(sig, next));
    EXPECT_EQ(refused.status, failed);
    EXPECT_EQ(testbed.opens(0), opens);
}

// An image and signature replaced by ones of an untrusted key, after the
// station's start and before a device came, are refused by the run, which
// never opens the device.
TEST_F(Signatures, AWatchsNextRunRefusesAnImageSignedByAnotherKey)
{
    make_image(0x32000 + payload_bytes);
    make_key("release");
    make_key("other");
    sign(image_path, "release");
    std::string signed_digest = sha256sum(image_path);
    std::string replacement = testbed.write_file("replacement.bin", images::merged(0x32000 + payload_bytes, 0xBAD));
    sign(replacement, "other");
    place({flash_pid, 1, {1}});
    e2e::Run r = watch_replacing({"--watch", "--pubkey", pub("release"), image_path}, [&] {
        std::filesystem::rename(replacement, image_path);
        std::filesystem::rename(replacement + ".minisig", image_path + ".minisig");
    });
    // The station pins its runs to the image it checked, so the pin refuses
    // the replacement before its signature is looked at.
    expect_refused_by_pin(r, signed_digest);
}

// --inspect as a user without root, on files that user may read: the
// signature's verdict and no device opened.
TEST_F(Signatures, InspectNeedsNoRootAndNoDevice)
{
    make_image(0x32000 + payload_bytes);
    make_key("release");
    sign(image_path, "release");
    sim::attach(flash_pid);
    std::filesystem::path open_dir = testbed.temp_path("open");
    std::filesystem::create_directory(open_dir);
    for (const std::string &f : {image_path, image_path + ".minisig", pub("release")})
        std::filesystem::copy_file(f, open_dir / std::filesystem::path(f).filename());
    std::filesystem::permissions(testbed.temp_path(""), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(open_dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    for (const auto &e : std::filesystem::directory_iterator(open_dir))
        std::filesystem::permissions(e.path(), std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    e2e::RunOptions opt;
    opt.wrapper = {"runuser", "-u", "nobody", "--"};
    std::string image = (open_dir / "image.bin").string();
    e2e::Run r = testbed.run({"--pubkey", (open_dir / "release.pub").string(), "--inspect", image}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("trusted comment \"release 1.2\": verified\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nan update would accept it\n")) << r.out;
    EXPECT_EQ(testbed.opens(0), 0);
}

}  // namespace
