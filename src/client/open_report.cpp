// The configuration part of an open report.
#include "client/open_report.h"

#include <cstdio>

#include "client/config.h"

namespace simwire {

namespace {
constexpr int kConfigLocationCount = 3;

bool file_exists(const char* path) {
    if (std::FILE* file = std::fopen(path, "rb")) {
        std::fclose(file);
        return true;
    }
    return false;
}
} // namespace

void note_config_files(OpenReport* report, uint32_t configuration_index) {
    if (configuration_index == kDefaultConfiguration)
        return;
    for (int which = 0; which < kConfigLocationCount; ++which) {
        char path[platform::kMaxPath];
        if (!config_file_path(which, path))
            continue;
        (file_exists(path) ? report->config_files_read : report->config_files_missing)
            .push_back(path);
    }
}

} // namespace simwire
