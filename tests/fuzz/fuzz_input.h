// What the fuzz targets share: a reader that splits one input into fields, a
// check that aborts with a message, and the driver for builds without
// libFuzzer, which replays files and folders of inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace simwire::fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// Takes fields off the front of an input: single bytes, and strings that end
// at a NUL byte (or at the end of the input).
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::string text() {
        const size_t start = at_;
        while (at_ < size_ && data_[at_] != 0)
            ++at_;
        std::string result(reinterpret_cast<const char*>(data_ + start), at_ - start);
        if (at_ < size_)
            ++at_; // the NUL
        return result;
    }

    const uint8_t* rest() const { return data_ + at_; }
    size_t rest_size() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Runs the target once on every file named in argv[1..], and on every file
// in every folder named there; 1 when no input was found, so that a misplaced
// corpus does not pass silently.
int replay(int argc, char** argv);

} // namespace simwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
