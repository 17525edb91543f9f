// Leaves its arguments as lines in a running viewer's ring, as a writer process would, for the
// tests that drive logview.exe from outside (a pseudo-terminal). "{tid}" in a line becomes
// this program's thread id. Exit status 0 when the lines were written, 1 without a ring.

#include "core_log/wire/log_ring_format.h"
#include "ring_records.h"
#include "utils/Handle.h"

#include <windows.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    utils::CHandle mapping(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, core_log::LOG_RING_SECTION_NAME));
    if (!mapping) {
        return 1;
    }
    utils::CMappedView view(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        return 1;
    }
    const std::string tid = std::to_string(::GetCurrentThreadId());
    std::vector<std::string> lines;
    for (int i = 1; i < argc; ++i) {
        std::string line = argv[i];
        for (std::size_t at = line.find("{tid}"); at != std::string::npos;
             at = line.find("{tid}")) {
            line.replace(at, 5, tid);
        }
        lines.push_back(line);
    }
    auto* base = static_cast<std::uint8_t*>(view.get());
    tools_test::write_records(reinterpret_cast<core_log::log_ring_header*>(base),
                              base + core_log::LOG_RING_HEADER_SIZE, lines);
    return 0;
}
