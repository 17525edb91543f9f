#pragma once

#include <string>

namespace test_support {

// A path the build wrote down, as this process can open it: under Wine a host path /x/y is
// Z:\x\y; a Windows path only needs its separators turned.
inline std::wstring HostPath(const char* path) {
    std::wstring out;
    if (path[0] == '/') {
        out = L"Z:";
    }
    for (const char* p = path; *p != '\0'; ++p) {
        out += *p == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    return out;
}

}  // namespace test_support
