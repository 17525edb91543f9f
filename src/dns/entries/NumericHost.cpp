#include "NumericHost.h"

#include "utils/LastErrorSaver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

// Longer than any address literal with a scope.
constexpr size_t MAX_LITERAL = 80;

bool IsShortIpv4Char(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
}

// Whether the characters alone allow a literal: an IPv6 form has a colon; without one,
// every character of an IPv4 form, short and hexadecimal ones included, is a hexadecimal
// digit, an x or a dot. Nearly every host name fails this at its first letter past f, so it
// costs no parse.
bool MayBeLiteral(const char* text) noexcept {
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ':') {
            return true;
        }
        if (!IsShortIpv4Char(*c)) {
            return false;
        }
    }
    return true;
}

// text is NUL-terminated and at most MAX_LITERAL long.
bool IsLiteral(char* text) noexcept {
    if (text[0] == '\0' || !MayBeLiteral(text)) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    unsigned char address[16];
    if (::inet_pton(AF_INET, text, address) == 1) {
        return true;
    }
    // The resolver also takes the short and hexadecimal IPv4 forms ("127.1", "0x7f000001").
    bool shortForm = true;
    for (const char* c = text; *c != '\0'; ++c) {
        shortForm = shortForm && IsShortIpv4Char(*c);
    }
    if (shortForm && ::inet_addr(text) != INADDR_NONE) {
        return true;
    }
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '%') {
            *c = '\0';
            break;
        }
    }
    return ::inet_pton(AF_INET6, text, address) == 1;
}

}  // namespace

bool IsNumericHost(const char* node) noexcept {
    char text[MAX_LITERAL + 1];
    size_t length = 0;
    for (; node[length] != '\0'; ++length) {
        if (length == MAX_LITERAL) {
            return false;
        }
        text[length] = node[length];
    }
    text[length] = '\0';
    return IsLiteral(text);
}

bool IsNumericHost(const wchar_t* node) noexcept {
    char text[MAX_LITERAL + 1];
    size_t length = 0;
    for (; node[length] != L'\0'; ++length) {
        if (length == MAX_LITERAL || node[length] > 0x7F) {
            return false;
        }
        text[length] = static_cast<char>(node[length]);
    }
    text[length] = '\0';
    return IsLiteral(text);
}
