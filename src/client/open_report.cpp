// The configuration part of an open report.
#include "client/open_report.h"

#include "client/config.h"
#include "platform/locations.h"

namespace simwire {

namespace {
constexpr int kConfigLocationCount = 3;
} // namespace

void note_config_files(OpenReport* report, uint32_t configuration_index) {
    if (configuration_index == kDefaultConfiguration)
        return;
    for (int which = 0; which < kConfigLocationCount; ++which) {
        char path[platform::kMaxPath];
        if (!config_file_path(which, path))
            continue;
        // Looked at without opening it for reading: a FIFO there must not
        // block the open. One that is there but not read (a FIFO, a device,
        // past the size cap) is in neither list.
        bool present = false;
        const bool readable = platform::config_file_problem(path, &present).empty();
        if (!present)
            report->config_files_missing.push_back(path);
        else if (readable)
            report->config_files_read.push_back(path);
    }
}

} // namespace simwire
