// The result record through the real binary: lines that a JSON parser other
// than the tool's own (python3's json) reads, every field with its type;
// runs side by side appending to one FILE; and the paths that cannot take a
// record, refused before any USB.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "fixture.h"

namespace e2e_test {
namespace {

// Reads every line of the file given with python3's json module, checks
// every field's name, order and type, and prints one summary line per
// record; any failure prints "bad: ..." and exits 1.
constexpr const char *check_records_py = R"PY(
import json, re, sys, uuid
S, I, N, D, L = str, int, type(None), dict, list
fields = [("schema", (I,)), ("run_id", (S,)), ("version", (S,)), ("tool_version", (S,)), ("station", (S, N)),
          ("mode", (S,)), ("port", (S, N)), ("usb", (D, N)), ("label", (S, N)), ("unit", (S, N)),
          ("image", (D, N)), ("file", (S, N)), ("identities", (L,)), ("bootloader", (S, N)),
          ("sectors_skipped", (I, N)), ("pages_skipped", (I, N)), ("started", (S,)), ("ended", (S,)),
          ("duration_ms", (I,)), ("phases_ms", (D,)), ("result", (S,)),
          ("failure", (S, N)), ("device_state", (S,)), ("verify", (D, N)), ("crc32_expected", (S, N)),
          ("crc32_read", (S, N)), ("verdict", (S,)), ("exit", (I,))]
parts = {"image": [("path", (S,)), ("size", (I, N)), ("crc32", (S, N)), ("sha256", (S, N)), ("signature", (D, N))],
         "usb": [("bus", (I,)), ("port", (S,)), ("serial", (S, N))],
         "verify": [("first_difference", (I, N)), ("bytes_differ", (I, N))],
         "phases_ms": [(p, (I,)) for p in ("wait", "boot", "check", "erase", "write", "read_back")]}
def check(obj, shape, where):
    names = [n for n, _ in shape]
    if list(obj) != names:
        sys.exit("bad: %s has %s" % (where, list(obj)))
    for n, kinds in shape:
        if type(obj[n]) not in kinds:
            sys.exit("bad: %s.%s is %r" % (where, n, obj[n]))
with open(sys.argv[1], "rb") as f:
    data = f.read()
if not data.endswith(b"\n"):
    sys.exit("bad: the file does not end with a whole line")
for line in data.split(b"\n")[:-1]:
    r = json.loads(line)
    check(r, fields, "record")
    for name, shape in parts.items():
        if r[name] is not None:
            check(r[name], shape, name)
    if not all(type(i) is S for i in r["identities"]):
        sys.exit("bad: identities %r" % r["identities"])
    if r["schema"] != 3 or uuid.UUID(r["run_id"]).version != 4 or str(uuid.UUID(r["run_id"])) != r["run_id"]:
        sys.exit("bad: schema %r, run_id %r" % (r["schema"], r["run_id"]))
    if r["tool_version"] != "zimflash " + r["version"]:
        sys.exit("bad: tool_version %r" % r["tool_version"])
    digests = [r[n] for n in ("crc32_expected", "crc32_read") if r[n] is not None]
    if r["image"] and r["image"]["sha256"] is not None:
        digests.append(r["image"]["sha256"])
    if not all(re.fullmatch(r"[0-9a-f]{8}|[0-9a-f]{64}", d) for d in digests):
        sys.exit("bad: digests %r" % digests)
    for t in ("started", "ended"):
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r[t]):
            sys.exit("bad: %s %r" % (t, r[t]))
    print(r["mode"], r["result"], r["failure"], r["device_state"], r["exit"], r["port"], "+".join(r["identities"]),
          r["bootloader"], ascii(r["label"]), ascii(r["verdict"]))
)PY";

// Reads the records as above, then says for each which unit it was and
// where, whether its image digest is hashlib's of the image file given, and
// how many of the run ids are distinct.
constexpr const char *check_units_py = R"PY(
import hashlib, json, sys
with open(sys.argv[2], "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
records = [json.loads(l) for l in open(sys.argv[1], "rb").read().split(b"\n")[:-1]]
for r in sorted(records, key=lambda r: r["usb"]["port"]):
    print(r["usb"]["bus"] == int(r["usb"]["port"].split("-")[0]), r["usb"]["port"], ascii(r["usb"]["serial"]),
          ascii(r["station"]), r["image"]["sha256"] == digest)
print(len({r["run_id"] for r in records}), "run ids")
)PY";

class Records : public EndToEnd {
protected:
    std::string record_path() { return testbed.temp_path("records.jsonl"); }

    // A station run with args whose image file is replaced by another one
    // once the station listens, before the device comes; stopped by SIGTERM
    // on the run's verdict, whichever it is.
    e2e::Run replaced_under_watch(const std::vector<std::string> &args)
    {
        std::vector<uint8_t> other = images::merged(0x32000 + payload_bytes, 0xBAD);
        return watch_replacing(args, [&] { testbed.write_file("image.bin", other); });
    }

    // python3's summary of every record in the file, one line each.
    std::string read_with_python(const std::string &path, const char *py = check_records_py,
                                 const std::string &more = "")
    {
        std::string script = testbed.write_file("check_records.py", std::vector<uint8_t>(py, py + strlen(py)));
        // Outside the preload: python has no business with the testbed.
        std::string cmd = "env -u LD_PRELOAD /usr/bin/python3 " + script + " " + path + " " + more + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << out;
        return out;
    }
};

// An update from boot identity under an odd label, a verify that finds the
// image, and a read-out refused for a FILE that exists: three lines.
TEST_F(Records, EveryFieldWithItsTypeAsPythonReadsIt)
{
    make_image(0x32000 + payload_bytes);
    sim::attach(sim::boot_pid);
    std::string record = record_path();
    e2e::Run update = testbed.run({"--result", record, "--label", "slot \"4\"\nB\xFF", "--unit", "SN-1", image_path});
    EXPECT_EQ(update.out, std::string(update_head) + success);
    e2e::Run verify = testbed.run({"--result", record, "--verify", image_path});
    EXPECT_EQ(verify.status, 0) << verify.out;
    e2e::Run read = testbed.run({"--result", record, "--read", image_path});
    EXPECT_EQ(read.status, failed) << read.out;
    EXPECT_EQ(testbed.model_ports(read_with_python(record)),
              "update ok None holds_image 0 1-1 boot+flash written 'slot \"4\"\\nB\\ufffd' '" +
                  texts::bare(texts::success) + "'\nverify ok None untouched 0 1-1 flash None None '" +
                  texts::bare(texts::verify_ok("0x0107F")) +
                  "'\nread refused file_refused untouched 255 None  None None '" +
                  texts::bare(texts::file_exists(image_path)) + "'\n");
}

// A station pinned to the image in capitals and named by --station: each run
// gets both, and its record names the unit by the serial number sysfs gives
// it, where the device has one; two runs, two run ids.
TEST_F(Records, EachRunOfAStationNamesItsUnitStationAndImage)
{
    make_image(0x32000 + payload_bytes);
    place({flash_pid, 2, {1}}).serial = "ZF-0042";
    place({flash_pid, 2, {2}});
    std::string pin = sha256sum(image_path);
    std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    e2e::Run r = testbed.run({"--all", "--station", "bench 7", "--sha256", pin, "--result", record_path(), image_path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("2 updated, 0 failed\n")) << r.out;
    EXPECT_EQ(testbed.model_ports(read_with_python(record_path(), check_units_py, image_path)),
              "True 2-1 'ZF-0042' 'bench 7' True\nTrue 2-2 None 'bench 7' True\n2 run ids\n");
    read_with_python(record_path());
}

// The station passes its pin on: an image file replaced after the station
// checked it, before a device came, is refused by the run, which never opens
// the device.
TEST_F(Records, AWatchsRunsKeepItsPinWhenTheImageIsReplaced)
{
    make_image(0x32000 + payload_bytes);
    std::string pin = sha256sum(image_path);
    place({flash_pid, 1, {1}});
    e2e::Run r = replaced_under_watch({"--watch", "--sha256", pin, image_path});
    expect_refused_by_pin(r, pin);
}

// A station given no pin pins its runs to the image it checked: a file put
// in its place is refused by the next run with the pin's line, the station
// says once that the image changed, and the numbers keep naming the image
// the runs write.
TEST_F(Records, AWatchWithoutAPinRefusesAnImageReplacedUnderIt)
{
    make_image(0x32000 + payload_bytes);
    std::string first = sha256sum(image_path);
    place({flash_pid, 1, {1}});
    std::string metrics = testbed.temp_path("zimflash.prom");
    e2e::Run r = replaced_under_watch({"--watch", "--metrics", metrics, "--result", record_path(), image_path});
    std::string second = sha256sum(image_path);
    ASSERT_NE(first, second);
    std::string refused = texts::sha256_differs(image_path, second, first);
    EXPECT_TRUE(r.out.ends_with("0 updated, 1 failed\n" + testbed.port("1-1") + " FAILED: " + refused)) << r.out;
    EXPECT_NE(r.out.find(texts::station::image_changed(image_path)), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(testbed.opens(0), 0);
    std::string numbers = contents(metrics);
    EXPECT_NE(numbers.find("image_sha256=\"" + first + "\""), std::string::npos) << numbers;
    EXPECT_NE(numbers.find("zimflash_runs_total{result=\"refused\"} 1"), std::string::npos) << numbers;
    std::string record = contents(record_path());
    EXPECT_NE(record.find("\"result\":\"refused\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"failure\":\"image_refused\""), std::string::npos) << record;
    EXPECT_NE(record.find(texts::bare(refused)), std::string::npos) << record;
}

// Each refusal, of a single run and of a station, is one line and status 255
// before the device is opened; the digest given in lower case is the
// image's own and the update goes on.
TEST_F(Records, PinsAndStationNamesAreRefusedBeforeAnyUsb)
{
    make_image(0x32000 + payload_bytes);
    sim::attach(flash_pid);
    std::string digest = sha256sum(image_path), other(64, '0');
    std::string cut = digest.substr(0, 63), odd = digest.substr(0, 63) + "x";
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"another_image", {"--sha256", other}, texts::sha256_differs(image_path, digest, other)},
        {"verify_another_image", {"--sha256", other, "--verify"}, texts::sha256_differs(image_path, digest, other)},
        {"a_station_with_another_image", {"--all", "--sha256", other},
         texts::sha256_differs(image_path, digest, other)},
        {"63_digits", {"--sha256", cut}, texts::bad_sha256(cut)},
        {"not_hex", {"--all", "--sha256", odd}, texts::bad_sha256(odd)},
        {"station_too_long", {"--station", std::string(129, 's')}, texts::too_long("--station", 129)},
        {"station_with_a_control_character", {"--all", "--station", "bench\t7"}, texts::bad_station("bench\\t7")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(image_path);
        e2e::Run r = testbed.run(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, failed);
    }
    EXPECT_EQ(testbed.opens(0), 0);
    EXPECT_EQ(sim::model().log.size(), 0u);
    e2e::Run pinned = testbed.run({"--sha256", digest, image_path});
    EXPECT_EQ(pinned.out, update_head + success);
    EXPECT_EQ(pinned.status, 0);
}

// One write per record, appended: eight updates side by side, one FILE,
// eight whole lines. Each run starts once the one before has its device
// (see Station.TwoPortsUpdateSideBySide), so that they overlap.
TEST_F(Records, RunsSideBySideAppendWholeLinesToOneFile)
{
    make_image(0x32000 + payload_bytes);
    constexpr int devices = 8;
    std::vector<e2e::Testbed::Job> jobs;
    std::string want;
    for (int i = 1; i <= devices; i++) {
        sim::attach(sim::flash_pid);
        std::string port = testbed.port("1-" + std::to_string(i));
        jobs.push_back({{"--port", port, "--label", port, "--result", record_path(), image_path}, i - 2,
                        texts::bare(texts::init)});
        want += "update ok None holds_image 0 " + port + " flash written '" + port + "' '" +
                texts::bare(texts::success) + "'\n";
    }
    std::vector<e2e::Run> runs = testbed.run_all(jobs);
    for (const e2e::Run &r : runs)
        EXPECT_EQ(r.status, 0) << r.out;
    std::string got = read_with_python(record_path());
    // In the order the runs ended: sorted, they are one per port.
    std::vector<std::string> lines, wanted;
    for (auto [text, into] : {std::pair{&got, &lines}, std::pair{&want, &wanted}}) {
        for (size_t from = 0, at; (at = text->find('\n', from)) != std::string::npos; from = at + 1)
            into->push_back(text->substr(from, at - from));
        std::sort(into->begin(), into->end());
    }
    EXPECT_EQ(lines, wanted);
}

// Each path that cannot take the record: one line, exit 255, no USB. A
// directory that the tool's user cannot write is tried as nobody.
TEST_F(Records, PathsThatCannotTakeARecordAreRefusedBeforeAnyUsb)
{
    build_image(payload_bytes - 4);
    sim::attach(sim::boot_pid);
    std::string sub = testbed.temp_path("a_directory"), fifo = testbed.temp_path("a_fifo");
    std::string link = testbed.temp_path("a_link");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    char shared[] = "/tmp/zimflash-e2e-records.XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    chmod(shared, 0755);
    chmod(image_path.c_str(), 0644);
    std::string theirs = std::string(shared) + "/r.jsonl";
    // The image must be readable to nobody too, along its whole path.
    std::string image_copy = std::string(shared) + "/image.bin";
    {
        std::ofstream(image_copy, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                           static_cast<std::streamsize>(image.size()));
    }
    chmod(image_copy.c_str(), 0644);
    // Planted where root appends: a link to a file, a link to no file (the
    // append must not create its target), a file of another user, and the
    // image under a name of its own.
    std::string target = testbed.write_file("target", {'k', 'e', 'p', 't', '\n'});
    std::string to_file = testbed.temp_path("link_to_a_file"), dangling = testbed.temp_path("dangling_link");
    std::string nowhere = testbed.temp_path("nowhere"), nobodys = testbed.write_file("nobodys.jsonl", {});
    std::string image_link = std::string(shared) + "/image_link.jsonl";
    ASSERT_EQ(symlink(target.c_str(), to_file.c_str()), 0);
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(chown(nobodys.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::link(image_copy.c_str(), image_link.c_str()), 0);
    struct {
        const char *name;
        std::string path;
        std::vector<std::string> wrapper;
        std::string out;
    } cases[] = {
        {"missing_directory", sub + "/none/r.jsonl", {},
         texts::result_cannot_append(sub + "/none/r.jsonl", "No such file or directory")},
        {"unwritable_directory", theirs, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"},
         texts::result_cannot_append(theirs, "Permission denied")},
        {"a_directory", sub, {}, texts::result_cannot_append(sub, "Is a directory")},
        {"fifo_without_a_reader", fifo, {}, texts::result_not_regular(fifo)},
        {"symlink_to_a_fifo", link, {}, texts::result_not_regular(link)},
        {"symlink_to_a_file", to_file, {}, texts::result_not_regular(to_file)},
        {"dangling_symlink", dangling, {}, texts::result_not_regular(dangling)},
        {"another_users_file", nobodys, {}, texts::result_foreign(nobodys)},
        {"the_image", image_copy, {}, texts::result_is_image(image_copy)},
        {"a_hard_link_to_the_image", image_link, {}, texts::result_is_image(image_link)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunOptions opt;
        opt.wrapper = c.wrapper;
        opt.limit = std::chrono::seconds(10);
        e2e::Run r = testbed.run({"--result", c.path, image_copy}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, failed);
    }
    EXPECT_EQ(contents(target), "kept\n");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "the dangling link's target was made";
    EXPECT_EQ(contents(nobodys), "");
    EXPECT_EQ(contents(image_copy), std::string(image.begin(), image.end()));
    unlink(image_link.c_str());
    unlink(image_copy.c_str());
    rmdir(shared);
    EXPECT_EQ(sim::model().log.size(), 0u);
    EXPECT_EQ(testbed.opens(0), 0);
    EXPECT_FALSE(sim::model().devices[0].started);
}

// A small tmpfs, full but for the end of the page that FILE's one earlier
// record ends in: the line of the run is cut short there. The device is
// updated all the same, the run says that its record is missing and what
// the device holds, and ends 255; FILE keeps the whole line it had. Under
// --all the station counts that run failed, with that line its verdict.
TEST_F(Records, AFullFileSystemKeepsWholeLinesAndTheRunEnds255)
{
    make_image(0x32000 + payload_bytes);
    sim::attach(flash_pid);
    std::string small = testbed.temp_path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    constexpr size_t page_bytes = 4096, room_bytes = 100;
    const std::string earlier = "{\"earlier\":\"" + std::string(page_bytes - room_bytes - 15, 'x') + "\"}\n";
    std::string record = small + "/records.jsonl";
    std::ofstream(record) << earlier;
    {
        std::ofstream filler(small + "/filler");
        const std::string block(page_bytes, 'f');
        for (int pages = 0; pages < 64 && filler.write(block.data(), block.size()).flush(); pages++) {
        }
    }
    const std::string lost =
        texts::record_not_written(record, "No space left on device", "the device holds the image");
    e2e::Run single = testbed.run({"--result", record, image_path}, unpaced());
    EXPECT_EQ(single.out, update_head + success + lost);
    EXPECT_EQ(single.status, failed);
    EXPECT_EQ(contents(record), earlier);
    const std::vector<uint8_t> blank(sim::flash_bytes, 0xFF);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, flashed(blank, e2e::flash_part_offset)));
    e2e::Run station = testbed.run({"--all", "--result", record, image_path}, unpaced());
    EXPECT_TRUE(testbed.model_ports(station.out).ends_with("0 updated, 1 failed\n1-1 FAILED: " + lost))
        << station.out;
    EXPECT_EQ(station.status, failed);
    EXPECT_EQ(contents(record), earlier);
    EXPECT_EQ(testbed.opens(0), 2);
}

}  // namespace
}  // namespace e2e_test
