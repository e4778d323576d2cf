// The result record from main: every field of the record each kind of run
// ends with, its phases exact on the virtual clock, the words and paths that
// JSON must carry, the FILE paths that cannot take a record, and standard
// output the same byte for byte with and without --result.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "ledger/say.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;
using json = nlohmann::ordered_json;
using sim::Cmd;
using sim::FaultKind;
using wire::flash_part_offset;

constexpr uint32_t image_bytes = harness::usual_image_bytes;
// An update's exchanges, 50 ms each on the virtual clock, and its erases,
// 50 ms more each: the whole image of the usual one is 8 sectors and 116
// chunks; its application part 1 sector and 4 chunks.
constexpr uint64_t exchange_ms = wire::retry_pause_ms;
constexpr uint64_t erase_ms = exchange_ms + wire::erase_settle_ms;

const std::vector<std::string> field_names = {
    "schema",     "run_id",     "version",     "tool_version", "station",   "mode",         "port",
    "usb",        "label",      "unit",        "image",        "file",      "identities",   "bootloader",
    "sectors_skipped", "pages_skipped", "started", "ended", "duration_ms", "phases_ms", "result",
    "failure",    "device_state", "verify",    "crc32_expected", "crc32_read", "verdict", "exit"};

std::string host_name()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host;
}

std::string hex_trailer(const std::vector<uint8_t> &img)
{
    char text[9];
    snprintf(text, sizeof text, "%02x%02x%02x%02x", img[img.size() - 4], img[img.size() - 3], img[img.size() - 2],
             img[img.size() - 1]);
    return text;
}

json phases(uint64_t wait, uint64_t boot, uint64_t check, uint64_t erase, uint64_t write, uint64_t read_back)
{
    return {{"wait", wait}, {"boot", boot}, {"check", check}, {"erase", erase}, {"write", write},
            {"read_back", read_back}};
}

// What every record holds, whatever the run: every field by its name, in
// order; times that read as UTC with milliseconds; phases that, on the
// virtual clock, share out every pause of the run and nothing else.
void expect_well_formed(const json &rec)
{
    std::vector<std::string> names;
    for (auto it = rec.begin(); it != rec.end(); ++it)
        names.push_back(it.key());
    EXPECT_EQ(names, field_names);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(rec.value("run_id", ""), uuid_v4)) << rec["run_id"];
    EXPECT_EQ(rec["schema"], 3);
    EXPECT_EQ(rec["version"], ZIMFLASH_VERSION);
    EXPECT_EQ(rec["tool_version"], std::string("zimflash ") + ZIMFLASH_VERSION);
    EXPECT_TRUE(std::regex_match(rec.value("started", ""), utc)) << rec["started"];
    EXPECT_TRUE(std::regex_match(rec.value("ended", ""), utc)) << rec["ended"];
    EXPECT_LE(rec.value("started", ""), rec.value("ended", ""));
    uint64_t sum = 0;
    for (const auto &p : rec["phases_ms"])
        sum += p.get<uint64_t>();
    EXPECT_EQ(rec["duration_ms"], harness::paused_ms());
    EXPECT_EQ(sum, harness::paused_ms()) << rec["phases_ms"];
}

struct FieldCase {
    const char *name;
    uint16_t pid;                   // 0: no device
    enum { blank, kept, holds } flash;  // before the run: blank, the image's bootloader, the whole image
    std::vector<std::string> args;  // $I: the image, $F: a new file
    std::vector<sim::Fault> faults;
    json want;  // the fields whose value the case decides; $I and $F in strings too
    uint64_t appears_at_ms = 0;
    std::string serial = "";  // the device's serial attribute in sysfs, newline and all; "": none
    int corrupt_at = -1;      // the flash address a faulty read flips bit 0 of: the checksums of a mismatch
};

class Fields : public ToolTest, public testing::WithParamInterface<FieldCase> {
protected:
    std::string record_path() { return dir + "/records.jsonl"; }
    std::string subst(std::string s, const std::string &image, const std::string &file)
    {
        for (auto [from, to] : {std::pair{"$I", image}, std::pair{"$F", file}}) {
            for (size_t at; (at = s.find(from)) != std::string::npos;)
                s.replace(at, 2, to);
        }
        return s;
    }
    json subst(json j, const std::string &image, const std::string &file)
    {
        if (j.is_string())
            return subst(j.get<std::string>(), image, file);
        if (!j.is_structured())
            return j;
        for (auto &v : j)
            v = subst(v, image, file);
        return j;
    }
};

TEST_P(Fields, TellWhatTheRunDidAndLeft)
{
    const FieldCase &c = GetParam();
    auto img = images::merged(image_bytes);
    if (c.pid != 0) {
        sim::Device &d = sim::attach(c.pid);
        d.appears_at_ms = c.appears_at_ms;
        auto part = images::flash_part(img);
        if (c.flash == FieldCase::kept)
            std::copy_n(part.begin(), wire::app_flash_addr, d.flash.begin());
        if (c.flash == FieldCase::holds)
            std::copy(part.begin(), part.end(), d.flash.begin());
    }
    for (const auto &f : c.faults)
        sim::inject(f);
    if (!c.serial.empty()) {
        sysfs_dir_hooks::dir = dir + "/sysfs";
        std::filesystem::create_directories(dir + "/sysfs/1-1");
        write_file("sysfs/1-1/serial", std::vector<uint8_t>(c.serial.begin(), c.serial.end()));
    }
    std::string image = write_file("fw.bin", img), file = dir + "/flash.bin";
    std::vector<std::string> args = {"--result", record_path()};
    for (const auto &a : c.args)
        args.push_back(subst(a, image, file));
    Run r = run(args);
    json rec = harness::take_record(record_path());
    expect_well_formed(rec);
    EXPECT_EQ(rec["station"], host_name());
    EXPECT_EQ(rec["exit"], r.status);
    EXPECT_EQ(rec["verdict"], harness::last_line(r.out));
    EXPECT_EQ(rec["failure"].is_null(), r.status == 0) << rec["failure"];
    json want = subst(c.want, image, file);
    if (want.contains("image") && want["image"].contains("crc32") && want["image"]["crc32"] == "trailer") {
        want["image"]["crc32"] = hex_trailer(img);
        want["image"]["sha256"] = harness::sha256_hex(img);
    }
    // The tool's checksum of the flash part the run compared, and of that part
    // with the one bit the device misread.
    auto part = images::flash_part(img);
    json crc_expected = nullptr, crc_read = nullptr;
    if (c.corrupt_at >= 0) {
        char text[9];
        snprintf(text, sizeof text, "%08x", images::jamcrc(part.data(), part.size()));
        crc_expected = text;
        part[static_cast<size_t>(c.corrupt_at)] ^= 0x01;
        snprintf(text, sizeof text, "%08x", images::jamcrc(part.data(), part.size()));
        crc_read = text;
    }
    EXPECT_EQ(rec["crc32_expected"], crc_expected);
    EXPECT_EQ(rec["crc32_read"], crc_read);
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_EQ(rec[it.key()], it.value()) << it.key() << "\n" << r.out;
}

const json checked_image = {{"path", "$I"}, {"size", image_bytes}, {"crc32", "trailer"}, {"sha256", "digest"},
                            {"signature", nullptr}};
const json unloaded_image = {{"path", "$I"}, {"size", nullptr}, {"crc32", nullptr}, {"sha256", nullptr},
                             {"signature", nullptr}};
// A device opened at the usual port, with no serial number in sysfs.
const json usb_1_1 = {{"bus", 1}, {"port", "1-1"}, {"serial", nullptr}};
const std::string interrupted = texts::bare(texts::update_interrupted);
const std::string replug_line = texts::bare(texts::replug);
// The whole image: status, init, status, 16 reads of sector 0; the application
// alone: 96 reads more of the rest of the bootloader.
constexpr uint64_t check_whole_ms = (3 + 16) * exchange_ms;
constexpr uint64_t check_kept_ms = (3 + 16 + 96) * exchange_ms;

std::vector<FieldCase> field_cases()
{
    using F = FieldCase;
    return {
        {"update_from_boot_identity",
         sim::boot_pid,
         F::blank,
         {"--label", "slot 3", "--unit", "SN-0042", "$I"},
         {},
         {{"mode", "update"},
          {"port", "1-1"},
          {"usb", usb_1_1},
          {"label", "slot 3"},
          {"unit", "SN-0042"},
          {"image", checked_image},
          {"file", nullptr},
          {"identities", {"boot", "flash"}},
          {"bootloader", "written"},
          {"sectors_skipped", 0},
          {"pages_skipped", 0},
          {"phases_ms", phases(0, wire::reenumerate_wait_ms, check_whole_ms, 8 * erase_ms, 116 * exchange_ms,
                               116 * exchange_ms)},
          {"result", "ok"},
          {"failure", nullptr},
          {"device_state", "holds_image"},
          {"verify", nullptr},
          {"verdict", texts::bare(texts::success)}}},
        // The kernel's serial attribute, its newline dropped, UTF-8 kept.
        {"update_names_the_serial_sysfs_gives",
         sim::flash_pid,
         F::kept,
         {"$I"},
         {},
         {{"usb", {{"bus", 1}, {"port", "1-1"}, {"serial", "SN 0042-\u00e9"}}}, {"failure", nullptr}},
         0,
         "SN 0042-\xC3\xA9\n"},
        {"update_keeps_the_bootloader",
         sim::flash_pid,
         F::kept,
         {"$I"},
         {},
         {{"label", nullptr},
          {"unit", nullptr},
          {"identities", {"flash"}},
          {"bootloader", "kept"},
          {"phases_ms", phases(0, 0, check_kept_ms, erase_ms, 4 * exchange_ms, 4 * exchange_ms)},
          {"result", "ok"},
          {"device_state", "holds_image"}}},
        // Proved by the read that compared it: no erase or program, and the
        // read in the check's time.
        {"update_changed_only_over_the_image",
         sim::flash_pid,
         F::holds,
         {"--changed-only", "$I"},
         {},
         {{"bootloader", "kept"},
          {"sectors_skipped", 1},
          {"pages_skipped", 0},
          {"phases_ms", phases(0, 0, check_kept_ms + 4 * exchange_ms, 0, 0, 0)},
          {"result", "ok"},
          {"device_state", "holds_image"}}},
        // The fallback identity's sector 0 is an erase of the run's too; the
        // wait is five looks 100 ms apart.
        {"update_from_fallback_identity_after_a_wait",
         sim::fallback_pid,
         F::blank,
         {"--wait", "5", "$I"},
         {},
         {{"identities", {"fallback"}},
          {"phases_ms", phases(500, 0, check_whole_ms, 9 * erase_ms, 116 * exchange_ms, 116 * exchange_ms)},
          {"result", "ok"}},
         500},
        {"no_device",
         0,
         F::blank,
         {"$I"},
         {},
         {{"port", nullptr},
          {"usb", nullptr},
          {"failure", "no_device"},
          {"image", unloaded_image},
          {"identities", json::array()},
          {"bootloader", nullptr},
          {"phases_ms", phases(0, 0, 0, 0, 0, 0)},
          {"result", "refused"},
          {"device_state", "untouched"},
          {"verdict", replug_line},
          {"exit", 255}}},
        // Found in the whole-image read-back: sector 0 is erased again, and
        // its progress line is the last the run prints.
        {"update_that_does_not_verify",
         sim::flash_pid,
         F::blank,
         {"$I"},
         {{.kind = FaultKind::corrupt_read, .cmd = Cmd::read, .value = 0x100, .nth = 17}},
         {{"bootloader", "written"},
          {"result", "failed"},
          {"failure", "verify_mismatch"},
          {"device_state", "incomplete"},
          {"phases_ms", phases(0, 0, check_whole_ms, 9 * erase_ms, 116 * exchange_ms, 116 * exchange_ms)},
          {"verdict", texts::bare(texts::erase_one)},
          {"exit", 255}},
         0,
         "",
         0x100},
        // The device gone half way through the programs: sector 0 cannot be
        // erased again, and the tool cannot tell what it vouches for.
        {"device_gone_while_programming",
         sim::flash_pid,
         F::blank,
         {"$I"},
         {{.kind = FaultKind::device_gone, .cmd = Cmd::program, .nth = 50, .times = 1}},
         {{"result", "failed"},
          {"failure", "write_failed"},
          {"device_state", "unknown"},
          {"verdict", texts::bare(texts::sector_0_not_erased)}}},
        {"update_stopped_by_a_signal",
         sim::flash_pid,
         F::blank,
         {"$I"},
         {{.kind = FaultKind::signal_at, .value = 300, .signo = SIGTERM}},
         {{"result", "interrupted"},
          {"failure", "interrupted"},
          {"device_state", "incomplete"},
          {"verdict", interrupted},
          {"exit", 143}}},
        {"bad_image_reaches_no_flash",
         sim::flash_pid,
         F::blank,
         {"$I.missing"},
         {},
         {{"image", {{"path", "$I.missing"}, {"size", nullptr}, {"crc32", nullptr}, {"sha256", nullptr},
                    {"signature", nullptr}}},
          {"result", "refused"},
          {"failure", "image_refused"},
          {"identities", json::array()},
          {"exit", 255}}},
        {"verify_that_matches",
         sim::flash_pid,
         F::holds,
         {"--verify", "$I"},
         {},
         {{"mode", "verify"},
          {"image", checked_image},
          {"bootloader", nullptr},
          {"sectors_skipped", nullptr},
          {"pages_skipped", nullptr},
          {"phases_ms", phases(0, 0, 3 * exchange_ms, 0, 0, 116 * exchange_ms)},
          {"result", "ok"},
          {"device_state", "untouched"},
          {"verify", {{"first_difference", nullptr}, {"bytes_differ", 0}}},
          {"verdict", texts::bare(texts::verify_ok("0x073E7"))}}},
        {"verify_that_differs",
         sim::flash_pid,
         F::holds,
         {"--verify", "$I"},
         {{.kind = FaultKind::corrupt_read, .cmd = Cmd::read, .value = 0x7123}},
         {{"result", "failed"},
          {"failure", "verify_mismatch"},
          {"device_state", "untouched"},
          {"verify", {{"first_difference", 0x7123}, {"bytes_differ", 1}}},
          {"exit", 255}},
         0,
         "",
         0x7123},
        {"verify_without_a_device",
         0,
         F::blank,
         {"--verify", "$I"},
         {},
         {{"image", checked_image},
          {"result", "refused"},
          {"failure", "no_device"},
          {"verify", {{"first_difference", nullptr}, {"bytes_differ", nullptr}}}}},
        {"read_out",
         sim::fallback_pid,
         F::holds,
         {"--read", "$F"},
         {},
         {{"mode", "read"},
          {"image", nullptr},
          {"file", "$F"},
          {"usb", usb_1_1},
          {"identities", {"fallback"}},
          {"phases_ms", phases(0, 0, 3 * exchange_ms, 0, 0, 800 * exchange_ms)},
          {"result", "ok"},
          {"device_state", "untouched"},
          {"verify", nullptr}}},
        // A device in boot identity is looked at, not started.
        {"read_out_from_boot_identity",
         sim::boot_pid,
         F::blank,
         {"--read", "$F"},
         {},
         {{"port", "1-1"},
          {"identities", {"boot"}},
          {"result", "refused"},
          {"failure", "boot_identity"},
          {"device_state", "untouched"}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Runs, Fields, testing::ValuesIn(field_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The line's words are recorded as given, and the path as the file system
// has it: a quote, a newline and bytes that are not UTF-8 still make one
// line of valid JSON, the bytes each a U+FFFD.
TEST_F(ToolTest, OddWordsAndPathsGiveValidJson)
{
    std::string record = dir + "/records.jsonl";
    std::string image = write_file("fw\xFF\xFE.bin", images::merged(image_bytes));
    Run r = run({"--result", record, "--label", "slot \"7\"\nnext", "--unit", "SN\x80\xC3", image});
    EXPECT_EQ(r.out, texts::replug);
    std::vector<json> recs = harness::records(record);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["label"], "slot \"7\"\nnext");
    EXPECT_EQ(recs[0]["unit"], "SN\uFFFD\uFFFD");
    EXPECT_EQ(recs[0]["image"]["path"], dir + "/fw\uFFFD\uFFFD.bin");
}

// A C1 control in a label (U+0080 to U+009F, as UTF-8; CSI among them) is
// kept as its JSON escape: the same string to a parser, and no raw byte that
// a terminal showing the file would act on.
TEST_F(ToolTest, AC1ControlInALabelIsRecordedAsItsEscape)
{
    std::string record = dir + "/records.jsonl";
    std::string image = write_file("fw.bin", images::merged(image_bytes));
    // CSI, the first and the last C1 control, and the first character past
    // them, which is text.
    struct {
        std::string label, written;
    } cases[] = {
        {"a\xC2\x9B[2J", R"("label":"a\u009b[2J")"},
        {"\xC2\x80", R"("label":"\u0080")"},
        {"\xC2\x9F", R"("label":"\u009f")"},
        {"\xC2\xA0", "\"label\":\"\xC2\xA0\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        run({"--result", record, "--label", c.label, image});
        std::ifstream in(record, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        EXPECT_EQ(text.find('\xC2') == std::string::npos, c.written.find('\xC2') == std::string::npos);
        EXPECT_EQ(harness::take_record(record)["label"], c.label);
    }
}

// At most 128 bytes each, refused as the command line is read: no USB and
// no record.
TEST_F(ToolTest, LabelsAndUnitsLongerThan128BytesAreRefused)
{
    sim::attach(sim::flash_pid);
    std::string record = dir + "/records.jsonl";
    std::string image = write_file("fw.bin", images::merged(image_bytes));
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--label", std::string(129, 'L')}, texts::too_long("--label", 129)},
        {{"--unit=" + std::string(200, 'U')}, texts::too_long("--unit", 200)},
        {{"--label", "a", "--label", "b"}, texts::given_twice("--label")},
        {{"--result", record, "--result", record}, texts::given_twice("--result")},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--result", record, image});
        Run r = run(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
    Run longest = run({"--label", std::string(128, 'L'), "--unit", std::string(128, 'U'), "--result", record, image});
    EXPECT_EQ(longest.status, 0) << longest.out;
    EXPECT_EQ(harness::take_record(record)["label"], std::string(128, 'L'));
}

// FILE is opened before any USB, and only a regular file takes the record:
// a FIFO must neither block the run nor receive the line. Each path that
// cannot take it gets one line, exit 255, and the device is never touched.
TEST_F(ToolTest, FilesThatCannotTakeTheRecordAreRefusedBeforeAnyUsb)
{
    sim::attach(sim::boot_pid);
    std::string image = write_file("fw.bin", images::merged(image_bytes));
    std::string sub = dir + "/a_directory", fifo = dir + "/a_fifo", link = dir + "/a_link";
    std::string linked = dir + "/linked.jsonl";
    std::ofstream(dir + "/elsewhere") << "root's own\n";
    ASSERT_EQ(::link((dir + "/elsewhere").c_str(), linked.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    // A directory root cannot write either: sysfs takes no new files.
    std::string unwritable = geteuid() == 0 ? "/sys/zimflash-records.jsonl" : "/zimflash-records.jsonl";
    int denied = open(unwritable.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_LT(denied, 0) << unwritable << " is writable here";
    std::string denied_why = strerror(errno);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct {
        const char *name;
        std::string path;
        std::string out;
    } cases[] = {
        {"missing_directory", dir + "/none/r.jsonl",
         texts::result_cannot_append(dir + "/none/r.jsonl", "No such file or directory")},
        {"unwritable_directory", unwritable, texts::result_cannot_append(unwritable, denied_why)},
        {"a_directory", sub, texts::result_cannot_append(sub, "Is a directory")},
        {"fifo_with_a_reader", fifo, texts::result_not_regular(fifo)},
        {"symlink_to_a_fifo_with_a_reader", link, texts::result_not_regular(link)},
        {"character_device", "/dev/null", texts::result_not_regular("/dev/null")},
        // A file a user linked where the records go: root would append to its other name.
        {"hard_link", linked, texts::result_many_links(linked)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run({"--result", c.path, image});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 255);
    }
    std::ifstream other(dir + "/elsewhere", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "root's own\n");
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO got bytes";
    close(reader);
    // With nobody reading, a FIFO cannot even be opened for writing without
    // blocking: O_NONBLOCK makes that a refusal at once.
    for (const std::string &path : {fifo, link}) {
        Run r = run({"--result", path, image});
        EXPECT_EQ(r.out, texts::result_not_regular(path));
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(sim::model().log.size(), 0u);
}

// Exit 0 means the record is on disk, its file's name too: the first record
// in a new file syncs the folder after the file; the next ones do not.
TEST_F(ToolTest, TheFirstRecordInANewFileSyncsItsFolder)
{
    sim::attach(sim::flash_pid);
    std::string image = write_file("fw.bin", images::merged(image_bytes));
    std::string record = dir + "/records.jsonl";
    struct stat folder;
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    std::vector<std::string> synced;
    file_hooks::after_fsync = [&](int fd, int r) {
        struct stat st, rec;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == folder.st_ino)
            synced.push_back("folder");
        else if (fstat(fd, &st) == 0 && stat(record.c_str(), &rec) == 0 && st.st_ino == rec.st_ino)
            synced.push_back("record");
        return r;
    };
    Run first = run({"--result", record, image});
    Run second = run({"--result", record, image});
    file_hooks::after_fsync = nullptr;
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(synced, (std::vector<std::string>{"record", "folder", "record"}));
}

// How the record's file fails at the run's end.
enum class RecordFault {
    write_fails,    // the write takes nothing: the file system is full
    short_write,    // it takes half the line
    sync_fails,     // the line is written, but not on disk
    kept_locked,    // a reader holds FILE's lock for good
};

struct LostCase {
    const char *name;
    uint16_t pid;                   // 0: no device
    std::vector<std::string> args;  // $I: the image
    std::vector<sim::Fault> faults;
    RecordFault fault;
    std::string why;
    std::string device;
};

class RecordLost : public ToolTest, public testing::WithParamInterface<LostCase> {
protected:
    bool is_record(int fd)
    {
        struct stat a, b;
        return fd > STDERR_FILENO && fstat(fd, &a) == 0 && stat(record_path().c_str(), &b) == 0 &&
               a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    void break_record(RecordFault fault)
    {
        if (fault == RecordFault::write_fails || fault == RecordFault::short_write) {
            file_hooks::after_write = [this, fault](int fd, ssize_t r) {
                if (!is_record(fd))
                    return r;
                errno = ENOSPC;
                return fault == RecordFault::write_fails ? ssize_t{-1} : r / 2;
            };
        }
        if (fault == RecordFault::sync_fails) {
            file_hooks::after_fsync = [this](int fd, int r) {
                if (!is_record(fd))
                    return r;
                errno = EIO;
                return -1;
            };
        }
    }
};

// With --result, exit 0 means the record is on disk: a record that cannot
// be written whole ends the run 255 with one line that names FILE and tells
// what the run left in the device, and FILE keeps the whole lines it had,
// whatever the write had put there.
TEST_P(RecordLost, EndsTheRun255AndLeavesWholeLines)
{
    const LostCase &c = GetParam();
    auto img = images::merged(image_bytes);
    if (c.pid != 0) {
        sim::Device &d = sim::attach(c.pid);
        if (c.args.front() == "--verify") {
            auto part = images::flash_part(img);
            std::copy(part.begin(), part.end(), d.flash.begin());
        }
    }
    for (const auto &f : c.faults)
        sim::inject(f);
    std::string image = write_file("fw.bin", img);
    const std::string earlier = "{\"earlier\":1}\n";
    std::ofstream(record_path()) << earlier;
    int holder = open(record_path().c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    if (c.fault == RecordFault::kept_locked) {
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    break_record(c.fault);
    std::vector<std::string> args = {"--result", record_path()};
    for (const auto &a : c.args)
        args.push_back(a == "$I" ? image : a);
    Run r = run(args);
    file_hooks::after_write = nullptr;
    file_hooks::after_fsync = nullptr;
    close(holder);
    const std::string line = texts::record_not_written(record_path(), c.why, c.device);
    EXPECT_TRUE(r.out.ends_with(line)) << r.out;
    EXPECT_EQ(r.out.find("Record not written"), r.out.size() - line.size()) << "one line";
    EXPECT_EQ(r.status, 255);
    std::ifstream in(record_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
}

const std::string holds = "the device holds the image", incomplete = "the device is left incomplete",
                  unchanged = "the device is unchanged";
const std::string no_space = "No space left on device";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLost,
    testing::Values(
        LostCase{"updated_on_a_full_disk", sim::flash_pid, {"$I"}, {}, RecordFault::write_fails, no_space, holds},
        LostCase{"updated_short_write", sim::flash_pid, {"$I"}, {}, RecordFault::short_write, no_space, holds},
        LostCase{"updated_sync_fails", sim::flash_pid, {"$I"}, {}, RecordFault::sync_fails, "Input/output error",
                 holds},
        LostCase{"updated_file_kept_locked", sim::flash_pid, {"$I"}, {}, RecordFault::kept_locked,
                 "another process keeps it locked", holds},
        LostCase{"update_that_does_not_verify",
                 sim::flash_pid,
                 {"$I"},
                 {{.kind = FaultKind::corrupt_read, .cmd = Cmd::read, .value = 0x100, .nth = 17}},
                 RecordFault::write_fails,
                 no_space,
                 incomplete},
        LostCase{"device_gone_while_programming",
                 sim::flash_pid,
                 {"$I"},
                 {{.kind = FaultKind::device_gone, .cmd = Cmd::program, .nth = 50, .times = 1}},
                 RecordFault::sync_fails,
                 "Input/output error",
                 incomplete},
        LostCase{"verify_that_matches", sim::flash_pid, {"--verify", "$I"}, {}, RecordFault::short_write, no_space,
                 unchanged},
        LostCase{"no_device", 0, {"$I"}, {}, RecordFault::write_fails, no_space, unchanged}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs side by side take FILE's lock in turn: a run that finds it held
// waits, and appends its line once the other lets go.
TEST_F(ToolTest, ARecordWaitsForTheLockHeldByAnother)
{
    sim::attach(sim::flash_pid);
    std::string image = write_file("fw.bin", images::merged(image_bytes));
    std::ofstream(record_path()) << "";
    int holder = open(record_path().c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Past the device's end, only the record's wait pauses.
    int waited = 0;
    pause_hooks::on_pause = [&](uint32_t) {
        if (fake_libusb::open_handles() == 0 && !sim::model().log.empty() && ++waited == 10)
            flock(holder, LOCK_UN);
    };
    Run r = run({"--result", record_path(), image});
    pause_hooks::on_pause = nullptr;
    close(holder);
    EXPECT_TRUE(r.out.ends_with(texts::success)) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(waited, 10);
    EXPECT_EQ(harness::take_record(record_path())["result"], "ok");
}

// Over every image of the boundary table, written or refused: the same
// bytes with --result as without, and the record's verdict and exit those
// of the run.
class SameOutput : public ToolTest, public testing::WithParamInterface<images::BoundaryCase> {};

TEST_P(SameOutput, WithAndWithoutARecord)
{
    const images::BoundaryCase &c = GetParam();
    std::string image = write_file("fw.bin", c.image), record = dir + "/records.jsonl";
    std::vector<uint8_t> start(sim::flash_bytes, 0xFF);
    if (c.bootloader_in_flash) {
        auto boot = images::bootloader(c.image);
        std::copy(boot.begin(), boot.end(), start.begin());
    }
    next_world(sim::flash_pid, start);
    Run plain = run({image});
    next_world(sim::flash_pid, start);
    Run recorded = run({"--result", record, image});
    EXPECT_EQ(recorded.out, plain.out);
    EXPECT_EQ(recorded.status, plain.status);
    json rec = harness::take_record(record);
    EXPECT_EQ(rec["verdict"], harness::last_line(plain.out));
    EXPECT_EQ(rec["exit"], plain.status);
    EXPECT_EQ(rec["device_state"], plain.status == 0 ? "holds_image" : "untouched");
    EXPECT_EQ(rec["failure"], plain.status == 0 ? json(nullptr) : json("image_refused"));
}

INSTANTIATE_TEST_SUITE_P(Images, SameOutput, testing::ValuesIn(images::boundary_cases()),
                         [](const auto &info) { return info.param.name; });

// The ledger keeps the last line verbatim, as the record and the last event
// repeat it: the carriage returns and progress before a message stay in its
// line, and bytes after the last newline are the last line.
TEST(SaidLines, TheLastLineIsKeptVerbatim)
{
    const std::string progress = texts::first_steps(texts::write_1000, 2);
    const struct {
        std::vector<std::string> said;
        std::string last;
    } cases[] = {
        {{progress, texts::write_err}, progress + texts::bare(texts::write_err)},
        {{texts::init, progress}, progress},
        {{texts::init, std::string(9000, 'x')}, std::string(9000, 'x')},
        {{texts::init, "\n"}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        std::string printed;
        std::string out = harness::captured([&] {
            said_forget();
            for (const std::string &s : c.said) {
                say_format("%s", s.c_str());
                printed += s;
            }
        });
        EXPECT_EQ(out, printed);
        EXPECT_EQ(said_last_line(), c.last);
    }
}

}  // namespace
