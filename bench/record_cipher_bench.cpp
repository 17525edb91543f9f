// Throughput of encrypt_record on whole records of a few sizes. Prints figures only.
#include "core_log/record_cipher.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    for (std::int32_t size : {16, 64, 256, 1024, 4096}) {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(size), 0x5A);
        const int rounds = (64 * 1024 * 1024) / size;
        LARGE_INTEGER begin, end;
        ::QueryPerformanceCounter(&begin);
        for (int i = 0; i < rounds; ++i) {
            core_log::encrypt_record(record.data(), record.data(), size);
        }
        ::QueryPerformanceCounter(&end);
        const double seconds =
            static_cast<double>(end.QuadPart - begin.QuadPart) / frequency.QuadPart;
        std::printf("record %5ld bytes: %8.1f ns per record, %7.1f MB/s (check byte %u)\n",
                    static_cast<long>(size), seconds * 1e9 / rounds,
                    static_cast<double>(size) * rounds / seconds / 1e6, record[0]);
    }
    return 0;
}
