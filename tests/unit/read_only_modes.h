// What the unit tests of --verify and --read share: the fixture that runs a
// mode which only reads, and the lines and commands every such run has.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/stop.h"
#include "harness.h"
#include "tool_texts.h"

// In the global namespace, so that the tests of either mode use one fixture.
class Readout : public ToolTest {
protected:
    std::vector<uint8_t> flash(uint32_t from, uint32_t len)
    {
        return std::vector<uint8_t>(dev().flash.begin() + from, dev().flash.begin() + from + len);
    }
    // The flash holds what a whole-image update of img leaves.
    void seed(const std::vector<uint8_t> &img)
    {
        auto part = images::flash_part(img);
        std::copy(part.begin(), part.end(), dev().flash.begin());
    }
    std::vector<std::string> files(const std::string &in)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(in))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<uint8_t> contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    // The command line with $I as the image (written as fw.bin) and $F as
    // out.bin, a file that does not exist yet.
    std::vector<std::string> with_files(const std::vector<std::string> &words, const std::vector<uint8_t> &img)
    {
        std::string image = write_file("fw.bin", img), file = dir + "/out.bin";
        std::vector<std::string> args;
        for (const auto &w : words)
            args.push_back(w == "$I" ? image : w == "$F" ? file : w);
        return args;
    }
    // Whatever happened, nothing was written to the device, and no status
    // signal 2 told it that an update had succeeded.
    static void expect_read_only()
    {
        for (const std::string &a : harness::attempts()) {
            EXPECT_FALSE(a.starts_with("program") || a.starts_with("erase") || a == "chip_erase" || a == "feat 0100")
                << a;
        }
        for (const auto &d : sim::model().devices)
            EXPECT_EQ(d.program_conflicts, 0u);
    }
};

namespace {

using harness::PrintTo;
using harness::Seq;
using harness::operator+;
using harness::reads;
using sim::Cmd;
using sim::FaultKind;

constexpr uint32_t flash_part_offset = 0x32000;
constexpr uint32_t read_out_bytes = 0x32000;  // flash 0x00000-0x31FFF

const std::string init = texts::init;
const std::string replug = texts::replug;
// Status signal 1 and the init sequence, then reads.
const Seq prologue = {"feat 0000", "init_qr", "init 00", "init 1C"};

// 1000 and 4224 bytes of flash part: chunks of 256, the last 232 or 128.
const std::string progress_1000 = texts::read_1000;
const std::string progress_4224 = texts::read_4224;

struct IdentityCase {
    const char *name;
    uint16_t pid;
    uint16_t returns_as = sim::flash_pid;  // after a boot download
};

}  // namespace
