#include "dns/stale/ReverseAddress.h"

#include <cstring>

namespace {

constexpr unsigned char IPV6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr unsigned char IPV4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

bool CReverseAddress::operator==(const CReverseAddress& other) const noexcept {
    return family == other.family && std::memcmp(bytes, other.bytes, Length()) == 0;
}

bool ReverseAddressOf(const char* address, int length, int type, CReverseAddress* out) noexcept {
    if (address == nullptr) {
        return false;
    }
    if ((type == AF_INET && length == 4) || (type == AF_INET6 && length == 16)) {
        *out = CReverseAddress{};
        out->family = type;
        std::memcpy(out->bytes, address, static_cast<size_t>(length));
        return true;
    }
    return false;
}

bool ReverseAddressOf(const sockaddr* address, socklen_t length, CReverseAddress* out) noexcept {
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(address->sa_family))) {
        return false;
    }
    *out = CReverseAddress{};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        out->family = AF_INET;
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        out->family = AF_INET6;
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool IsLoopback(const CReverseAddress& address) noexcept {
    if (address.family == AF_INET) {
        return address.bytes[0] == 127;
    }
    if (std::memcmp(address.bytes, IPV6_LOOPBACK, sizeof(IPV6_LOOPBACK)) == 0) {
        return true;
    }
    return std::memcmp(address.bytes, IPV4_MAPPED_PREFIX, sizeof(IPV4_MAPPED_PREFIX)) == 0 &&
           address.bytes[12] == 127;
}
