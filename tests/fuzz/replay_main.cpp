// The entry point of a fuzz target built without libFuzzer: runs the target once on
// each file named or in each folder named, so CTest replays the seeds under sanitizers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

std::vector<uint8_t> slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // libFuzzer's flags are taken and ignored, so one command line serves both builds.
        if (arg.starts_with("-"))
            continue;
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> files;
            for (const auto &entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.emplace_back(arg);
        }
    }
    // A replay of nothing would pass while checking nothing.
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE_OR_FOLDER...  (no inputs found)\n", argv[0]);
        return 2;
    }
    for (const auto &path : inputs) {
        if (!std::filesystem::is_regular_file(path)) {
            fprintf(stderr, "%s: not a readable file\n", path.c_str());
            return 2;
        }
        fprintf(stderr, "Running: %s\n", path.c_str());
        std::vector<uint8_t> bytes = slurp(path);
        // A copy of exactly the input's size, as libFuzzer gives it, so that a
        // read past the input is the address sanitizer's to see.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    fprintf(stderr, "Executed %zu inputs\n", inputs.size());
    return 0;
}
