// zimflash report over small record files: the table a person reads, the
// first run of a unit, what is skipped and counted, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "fake_libusb.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Two units at bench-1: SN-1 fails first, then passes; SN-2, known by its
// serial alone, passes first time on an older record (schema 1, no station
// nor image digest). A verify, which does not count; a line that is no
// record; a record cut by a power loss at the end. --since leaves records
// out of the figures, not out of the count of records read.
const char *const fixture =
    R"({"schema":2,"run_id":"b","station":"bench-1","mode":"update","port":"1-1","usb":{"serial":"Z1"},"unit":"SN-1","image":{"sha256":"9f2c7e0b4d6a1c8e3b5f"},"started":"2026-12-28T08:00:00.000Z","duration_ms":20000,"result":"failed","failure":"erase_failed"})"
    "\n"
    R"({"schema":2,"run_id":"a","station":"bench-1","mode":"update","port":"1-1","usb":{"serial":"Z1"},"unit":"SN-1","image":{"sha256":"9f2c7e0b4d6a1c8e3b5f"},"started":"2026-12-28T08:00:00.000Z","duration_ms":30000,"result":"ok","failure":null})"
    "\n"
    R"({"schema":2,"run_id":"c","station":"bench-1","mode":"update","port":"1-2","usb":{"serial":"Z2"},"unit":null,"image":{"sha256":"9f2c7e0b4d6a1c8e3b5f"},"started":"2026-12-29T09:00:00.000Z","duration_ms":40000,"result":"ok","failure":null})"
    "\n"
    R"({"schema":2,"run_id":"d","station":"bench-1","mode":"verify","port":"1-2","usb":null,"unit":null,"image":{"sha256":"9f2c7e0b4d6a1c8e3b5f"},"started":"2026-12-29T10:00:00.000Z","duration_ms":5000,"result":"failed","failure":"verify_mismatch"})"
    "\n"
    "{\"schema\":2,\"run_id\":\n"
    R"({"schema":1,"mode":"update","port":"1-3","unit":"SN-3","image":{"path":"fw.bin"},"started":"2026-12-27T07:00:00.000Z","duration_ms":10000,"result":"failed"})"
    "\n"
    R"({"schema":2,"run_id":"e","station":"bench-1","mode":"upd)";

TEST_F(ToolTest, ReportTableForAPerson)
{
    std::string path = write_file("records.jsonl", bytes_of(fixture));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Run "a" sorts before "b" at the same start: SN-1's first run is ok.
        {{"report", path},
         "IMAGE         RUNS  OK  FAILED  REFUSED  INTERRUPTED  YIELD  MEDIAN     P95  UNITS  FIRST-PASS\n"
         "-                1   0       1        0            0   0.0%  10.0 s  10.0 s      1        0.0%\n"
         "9f2c7e0b4d6a     3   2       1        0            0  66.7%  30.0 s  39.0 s      2      100.0%\n"
         "5 records read, 1 lines skipped (not a record), 1 half lines at the end of a file\n"},
        {{"report", "--by", "station,failure", "--since", "2026-12-28", path},
         "STATION  FAILURE       RUNS  OK  FAILED  REFUSED  INTERRUPTED  YIELD  MEDIAN     P95  UNITS  FIRST-PASS\n"
         "bench-1  erase_failed     1   0       1        0            0   0.0%  20.0 s  20.0 s      0           -\n"
         "5 records read, 1 lines skipped (not a record), 1 half lines at the end of a file\n"},
        {{"report", "--by", "day", "--json", "--since", "2026-12-29", path},
         R"({"by":["day"],"since":"2026-12-29","records":5,"skipped_lines":1,"half_lines":1,"rows":[{"day":"2026-12-29","runs":1,"ok":1,"failed":0,"refused":0,"interrupted":0,"median_ms":40000.0,"p95_ms":40000.0,"units":1,"passed_first":1}]})"
         "\n"},
    };
    for (const Case &c : cases) {
        Run r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

TEST_F(ToolTest, ReportRefuses)
{
    std::string path = write_file("records.jsonl", bytes_of(fixture));
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string usage = "usage: zimflash report [--by KEY[,KEY]...] [--since YYYY-MM-DD] [--json] FILE...\n"
                              "  KEY: image, station, port, failure or day\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"report"}, usage},
        {{"report", "--json"}, usage},
        {{"report", "--by"}, usage},
        {{"report", "--verbose", path}, usage},
        {{"report", "--by", "image,unit", path},
         "--by takes image, station, port, failure or day, comma-separated: image,unit\n"},
        {{"report", "--by", "image,", path},
         "--by takes image, station, port, failure or day, comma-separated: image,\n"},
        {{"report", "--since", "2026-1-28", path}, "--since takes a date, YYYY-MM-DD: 2026-1-28\n"},
        {{"report", path, dir + "/missing"},
         "Record file " + dir + "/missing cannot be read: No such file or directory\n"},
        {{"report", fifo}, "Record file " + fifo + " cannot be read: not a regular file\n"},
        {{"report", dir}, "Record file " + dir + " cannot be read: not a regular file\n"},
    };
    for (const Case &c : cases) {
        Run r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.args.back();
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
