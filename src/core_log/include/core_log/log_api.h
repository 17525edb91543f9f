#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace core_log {

// This component writes its own lines under this id.
inline constexpr std::uint32_t LOG_MODULE_SELF = 2;

// Bit of the flags word: also append the bare message to the error log file. The rest of
// the word is the writer's module id.
inline constexpr std::uint32_t LOG_ERROR_FILE = 1u << 28;

// Ask first, and format nothing unless the answer is true. The answer costs no system call
// on the window route and a ring poll on one check in ten otherwise.
bool is_log_enabled() noexcept;

// Formats the message (cut to 1023 characters), copies it to the error log file when the
// flags carry LOG_ERROR_FILE, and sends the composed line to the window or the ring.
// source_path names the caller's source file with backslashes: its last component, up to
// the first dot, is the file name the line carries and the viewer's filter tests.
// Allocates nothing and leaves the thread's last-error value as it found it.
void write_log(const char* source_path, std::uint32_t flags, const char* format, ...) noexcept
    __attribute__((format(__MINGW_PRINTF_FORMAT, 3, 4)));

// Destroys the process's log device manager and its devices: the module's unload calls it,
// once no entry leads into the module any more.
void close_log() noexcept;

// A source path with every '/' turned into '\', made at compile time, because a cross
// build's __FILE__ holds forward slashes. Use as
//     static constexpr core_log::log_source_path SOURCE{__FILE__};
//     core_log::write_log(SOURCE.text, ...);
template <std::size_t N>
struct log_source_path {
    consteval log_source_path(const char (&path)[N]) noexcept : text{} {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = path[i] == '/' ? '\\' : path[i];
        }
    }
    char text[N];
};

}  // namespace core_log
