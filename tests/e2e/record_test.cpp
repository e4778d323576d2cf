// The result record through the real binary: lines that a JSON parser other
// than the tool's own (python3's json) reads, every field with its type;
// runs side by side appending to one FILE; and the paths that cannot take a
// record, refused before any USB.
#include <sys/stat.h>
#include <unistd.h>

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
import json, re, sys
S, I, N, D, L = str, int, type(None), dict, list
fields = [("schema", (I,)), ("version", (S,)), ("mode", (S,)), ("port", (S, N)), ("label", (S, N)),
          ("unit", (S, N)), ("image", (D, N)), ("file", (S, N)), ("identities", (L,)), ("bootloader", (S, N)),
          ("started", (S,)), ("ended", (S,)), ("duration_ms", (I,)), ("phases_ms", (D,)), ("result", (S,)),
          ("device_state", (S,)), ("verify", (D, N)), ("verdict", (S,)), ("exit", (I,))]
parts = {"image": [("path", (S,)), ("size", (I, N)), ("crc32", (S, N))],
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
    for t in ("started", "ended"):
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r[t]):
            sys.exit("bad: %s %r" % (t, r[t]))
    print(r["mode"], r["result"], r["device_state"], r["exit"], r["port"], "+".join(r["identities"]),
          r["bootloader"], ascii(r["label"]), ascii(r["verdict"]))
)PY";

class Records : public EndToEnd {
protected:
    std::string record_path() { return testbed.temp_path("records.jsonl"); }

    // python3's summary of every record in the file, one line each.
    std::string read_with_python(const std::string &path)
    {
        std::string script = testbed.write_file("check_records.py", std::vector<uint8_t>(
                                                                         check_records_py,
                                                                         check_records_py + strlen(check_records_py)));
        // Outside the preload: python has no business with the testbed.
        std::string cmd = "env -u LD_PRELOAD /usr/bin/python3 " + script + " " + path + " 2>&1";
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
              "update ok holds_image 0 1-1 boot+flash written 'slot \"4\"\\nB\\ufffd' '" + texts::bare(texts::success) +
                  "'\nverify ok untouched 0 1-1 flash None None '" + texts::bare(texts::verify_ok("0x0107F")) +
                  "'\nread refused untouched 255 None  None None '" + texts::bare(texts::file_exists(image_path)) +
                  "'\n");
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
        want += "update ok holds_image 0 " + port + " flash written '" + port + "' '" + texts::bare(texts::success) +
                "'\n";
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
    unlink(image_copy.c_str());
    rmdir(shared);
    EXPECT_EQ(sim::model().log.size(), 0u);
    EXPECT_EQ(testbed.opens(0), 0);
    EXPECT_FALSE(sim::model().devices[0].started);
}

}  // namespace
}  // namespace e2e_test
