// Replays inputs in a build without libFuzzer: runs every file
// named on the command line, and every file in every folder named there, once.
// Fails when no input was found, so a misplaced corpus does not pass silently.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_input.h"

namespace fs = std::filesystem;

static bool run_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    // Never a null pointer, as libFuzzer never passes one.
    input.reserve(1);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

namespace simwire::fuzz {

int replay(int argc, char** argv) {
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            for (const auto& entry : fs::directory_iterator(argv[i], error))
                if (entry.is_regular_file() && run_file(entry.path()))
                    ++inputs;
        } else if (run_file(argv[i])) {
            ++inputs;
        }
    }
    std::printf("%s: %zu inputs replayed, no invariant broken\n", argv[0], inputs);
    return inputs > 0 ? 0 : 1;
}

} // namespace simwire::fuzz
