#include "ReverseCalls.h"

#include "AddrInfoCalls.h"
#include "dns/stale/ReverseAddress.h"
#include "dns/stale/StaleHostBuffer.h"

#include <cstring>

namespace {

// The codes by number (winerror.h): what a refused call and a faulted call return.
constexpr INT REFUSED_CODE = 11002;  // WSATRY_AGAIN, EAI_AGAIN
constexpr INT FAULTED_CODE = 11003;  // WSANO_RECOVERY, EAI_FAIL

// The failures after which the real function, asked without NI_NAMEREQD, gives the numeric
// form instead: every way of finding no name, and none about the arguments or the buffers.
bool FoundNoName(INT code) noexcept {
    return code >= 11001 && code <= 11004;
}

INT Failed(INT code) noexcept {
    ::SetLastError(static_cast<DWORD>(code));
    return code;
}

// gethostbyaddr through the gate: a null entry is a failure with the thread's last error.
class CHostByAddrCall final : public CGatedCall {
public:
    CHostByAddrCall(GetHostByAddrFn real, const char* address, int length, int type,
                    const CReverseAddress& key, CReverseStaleCache& stale) noexcept
        : CGatedCall(&CHostByAddrCall::Call, live_state::ENTRY_GETHOSTBYADDR),
          m_real(real),
          m_address(address),
          m_length(length),
          m_type(type),
          m_key(key),
          m_stale(stale) {}

    bool AnswerStale(CStaleCache&, DWORD maxAgeMs) noexcept override {
        // The thread's host entry holds IPv4 addresses only.
        if (m_key.family != AF_INET) {
            return false;
        }
        CStaleAnswer answer{};
        if (!m_stale.Find(m_key, maxAgeMs, answer.officialName)) {
            return false;
        }
        answer.addressCount = 1;
        std::memcpy(&answer.addresses[0], m_key.bytes, sizeof(IN_ADDR));
        CStaleHostBuffer* buffer = CStaleHostBuffer::ForThisThread();
        m_result = buffer != nullptr ? buffer->Fill(answer) : nullptr;
        return m_result != nullptr;
    }
    void RememberSuccess(CStaleCache&, ULONGLONG tick, int) noexcept override {
        if (m_result != nullptr) {
            m_stale.Remember(m_key, m_result->h_name, tick);
        }
    }
    hostent* Result() const noexcept { return m_result; }

private:
    static void Call(void* self) noexcept {
        auto& call = *static_cast<CHostByAddrCall*>(self);
        call.m_result = call.m_real(call.m_address, call.m_length, call.m_type);
        if (call.m_result == nullptr) {
            call.failed = true;
            call.error = ::GetLastError();
            call.aboutArguments = IsNameInfoArgumentError(call.error);
        }
    }

    GetHostByAddrFn m_real;
    const char* m_address;
    int m_length;
    int m_type;
    const CReverseAddress& m_key;
    CReverseStaleCache& m_stale;
    hostent* m_result = nullptr;
};

// getnameinfo and GetNameInfoW through the gate, told apart only by their character type.
template <class Char, class Real>
class CNameInfoCall final : public CGatedCall {
public:
    static constexpr live_state::EEntry ENTRY =
        sizeof(Char) == 1 ? live_state::ENTRY_GETNAMEINFO : live_state::ENTRY_GETNAMEINFOW;

    CNameInfoCall(Real real, const sockaddr* address, socklen_t addressLength, Char* host,
                  DWORD hostLength, Char* service, DWORD serviceLength, INT flags,
                  const CReverseAddress& key, CReverseStaleCache& stale) noexcept
        : CGatedCall(&CNameInfoCall::Call, ENTRY),
          m_real(real),
          m_address(address),
          m_addressLength(addressLength),
          m_host(host),
          m_hostLength(hostLength),
          m_service(service),
          m_serviceLength(serviceLength),
          m_flags(flags),
          m_key(key),
          m_stale(stale) {}

    bool AnswerStale(CStaleCache&, DWORD maxAgeMs) noexcept override {
        char name[STALE_MAX_NAME_CHARS + 1];
        if (!m_stale.Find(m_key, maxAgeMs, name) || !Representable(name)) {
            return false;
        }
        m_code = AnswerWith(name);
        m_servedStale = true;
        return true;
    }
    void RememberSuccess(CStaleCache&, ULONGLONG tick, int) noexcept override {
        // A name cut to its first label is not what another caller asked for.
        if (m_code == 0 && !m_servedStale && (m_flags & NI_NOFQDN) == 0) {
            m_stale.Remember(m_key, static_cast<const Char*>(m_host), tick);
        }
    }

    // What the real function gives the caller without a name: the numeric form of the host,
    // the service as asked.
    INT Numeric() noexcept {
        return m_real(m_address, m_addressLength, m_host, m_hostLength, m_service, m_serviceLength,
                      (m_flags & ~NI_NAMEREQD) | NI_NUMERICHOST);
    }
    INT Code() const noexcept { return m_code; }
    bool ServedStale() const noexcept { return m_servedStale; }

private:
    static void Call(void* self) noexcept {
        auto& call = *static_cast<CNameInfoCall*>(self);
        call.m_code =
            call.m_real(call.m_address, call.m_addressLength, call.m_host, call.m_hostLength,
                        call.m_service, call.m_serviceLength, call.m_flags | NI_NAMEREQD);
        if (call.m_code != 0) {
            call.failed = true;
            call.error = static_cast<DWORD>(call.m_code);
            call.aboutArguments = IsNameInfoArgumentError(call.error);
        }
    }

    static bool Representable(const char* name) noexcept {
        if (sizeof(Char) == 1) {
            return true;
        }
        for (const char* c = name; *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) >= 0x80) {
                return false;
            }
        }
        return true;
    }

    // The remembered name in the host buffer and the service as the caller asked, which the
    // real function fills from a numeric call into a host buffer of the gate's own.
    INT AnswerWith(const char* name) noexcept {
        Char numeric[NI_MAXHOST];
        const INT code = m_real(m_address, m_addressLength, numeric, NI_MAXHOST, m_service,
                                m_serviceLength, (m_flags & ~NI_NAMEREQD) | NI_NUMERICHOST);
        if (code != 0) {
            return code;
        }
        const DWORD length = static_cast<DWORD>(std::strlen(name));
        if (length + 1 > m_hostLength) {
            // The code the real function gives for a buffer too small, which not every
            // platform calls by the same number: asked of the real function itself.
            Char tooSmall[1];
            return m_real(m_address, m_addressLength, tooSmall, 1, nullptr, 0, NI_NUMERICHOST);
        }
        for (DWORD i = 0; i <= length; ++i) {
            m_host[i] = static_cast<Char>(static_cast<unsigned char>(name[i]));
        }
        return 0;
    }

    Real m_real;
    const sockaddr* m_address;
    socklen_t m_addressLength;
    Char* m_host;
    DWORD m_hostLength;
    Char* m_service;
    DWORD m_serviceLength;
    INT m_flags;
    const CReverseAddress& m_key;
    CReverseStaleCache& m_stale;
    INT m_code = 0;
    bool m_servedStale = false;
};

template <class Char, class Real>
INT GateNameInfo(CDnsCenter& gate, CReverseStaleCache& stale, Real real, const sockaddr* address,
                 socklen_t addressLength, Char* host, DWORD hostLength, Char* service,
                 DWORD serviceLength, INT flags) noexcept {
    CReverseAddress key;
    // Without a host buffer only the service is asked for, which the name service never
    // answers.
    if ((flags & NI_NUMERICHOST) != 0 || host == nullptr || hostLength == 0 ||
        !ReverseAddressOf(address, addressLength, &key) || IsLoopback(key)) {
        gate.Live().CountUngated(CNameInfoCall<Char, Real>::ENTRY);
        return real(address, addressLength, host, hostLength, service, serviceLength, flags);
    }
    CNameInfoCall<Char, Real> call(real, address, addressLength, host, hostLength, service,
                                   serviceLength, flags, key, stale);
    const bool nameRequired = (flags & NI_NAMEREQD) != 0;
    switch (gate.Pass(call)) {
        case CDnsCenter::EPass::REFUSED:
            return nameRequired ? Failed(REFUSED_CODE) : call.Numeric();
        case CDnsCenter::EPass::FAULTED:
            return Failed(FAULTED_CODE);
        case CDnsCenter::EPass::RETURNED:
            break;
    }
    if (!nameRequired && !call.ServedStale() && FoundNoName(call.Code())) {
        return call.Numeric();
    }
    return call.Code();
}

}  // namespace

bool IsNameInfoArgumentError(DWORD code) noexcept {
    return code == WSAEFAULT || IsAddrInfoArgumentError(static_cast<INT>(code));
}

hostent* GateGetHostByAddr(CDnsCenter& gate, CReverseStaleCache& stale, GetHostByAddrFn real,
                           const char* address, int length, int type) noexcept {
    CReverseAddress key;
    if (!ReverseAddressOf(address, length, type, &key) || IsLoopback(key)) {
        gate.Live().CountUngated(live_state::ENTRY_GETHOSTBYADDR);
        return real(address, length, type);
    }
    CHostByAddrCall call(real, address, length, type, key, stale);
    // A refusal leaves the caller's last-error value, a fault the real call's.
    return gate.Pass(call) == CDnsCenter::EPass::RETURNED ? call.Result() : nullptr;
}

INT GateGetNameInfo(CDnsCenter& gate, CReverseStaleCache& stale, GetNameInfoFn real,
                    const sockaddr* address, socklen_t addressLength, PCHAR host, DWORD hostLength,
                    PCHAR service, DWORD serviceLength, INT flags) noexcept {
    return GateNameInfo(gate, stale, real, address, addressLength, host, hostLength, service,
                        serviceLength, flags);
}

INT GateGetNameInfoW(CDnsCenter& gate, CReverseStaleCache& stale, GetNameInfoWFn real,
                     const sockaddr* address, socklen_t addressLength, PWCHAR host,
                     DWORD hostLength, PWCHAR service, DWORD serviceLength, INT flags) noexcept {
    return GateNameInfo(gate, stale, real, address, addressLength, host, hostLength, service,
                        serviceLength, flags);
}
