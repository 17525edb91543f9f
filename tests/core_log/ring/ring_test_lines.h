#pragma once

#include <cstdint>
#include <string>

// The numbered lines that the writer processes send and the parent expects back: the
// length varies with the number so that some lines are whole multiples of 16 bytes.
namespace ring_test {

inline constexpr char CHILD_FILE_NAME[] = "RingChild";

inline std::string numbered_line(std::uint32_t pid, int writer, int number) {
    std::string line = "(" + std::to_string(pid) + ") 12:34:56.789 DnsGate_RingChild: writer " +
                       std::to_string(writer) + " line " + std::to_string(number) + " ";
    line.append(static_cast<std::size_t>((number * 7) % 41), static_cast<char>('a' + number % 26));
    return line;
}

}  // namespace ring_test
