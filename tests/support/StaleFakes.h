#pragma once

#include <winsock2.h>
#include <windows.h>

#include "utils/Settings.h"

#include <cwchar>
#include <string>
#include <vector>

namespace test_dns {

inline IN_ADDR Address(int a, int b, int c, int d) {
    IN_ADDR address;
    address.S_un.S_un_b = {static_cast<UCHAR>(a), static_cast<UCHAR>(b), static_cast<UCHAR>(c),
                           static_cast<UCHAR>(d)};
    return address;
}

// A host entry laid out as the real function lays one out, owning its strings and lists.
class CHostEntry {
public:
    CHostEntry(std::string officialName, std::vector<std::string> aliases,
               std::vector<IN_ADDR> addresses)
        : m_officialName(std::move(officialName)),
          m_aliases(std::move(aliases)),
          m_addresses(std::move(addresses)) {
        for (std::string& alias : m_aliases) {
            m_aliasList.push_back(alias.data());
        }
        m_aliasList.push_back(nullptr);
        for (IN_ADDR& address : m_addresses) {
            m_addressList.push_back(reinterpret_cast<char*>(&address));
        }
        m_addressList.push_back(nullptr);
        m_entry.h_name = m_officialName.data();
        m_entry.h_aliases = m_aliasList.data();
        m_entry.h_addrtype = AF_INET;
        m_entry.h_length = sizeof(IN_ADDR);
        m_entry.h_addr_list = m_addressList.data();
    }
    CHostEntry(const CHostEntry&) = delete;

    hostent* Get() { return &m_entry; }

private:
    std::string m_officialName;
    std::vector<std::string> m_aliases;
    std::vector<IN_ADDR> m_addresses;
    std::vector<char*> m_aliasList;
    std::vector<char*> m_addressList;
    hostent m_entry{};
};

// The stale-answer setting as the environment and the registry hold it.
class CStaleSettingSource final : public utils::CSettingsSource {
public:
    CStaleSettingSource(const wchar_t* environment, bool inRegistry, DWORD registry)
        : m_environment(environment), m_inRegistry(inRegistry), m_registry(registry) {}

    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override {
        value.clear();
        if (m_environment == nullptr || std::wcscmp(name, utils::SERVE_STALE_ENV) != 0) {
            return false;
        }
        value = m_environment;
        return true;
    }
    bool ReadRegistryDword(const wchar_t* name, DWORD* value) noexcept override {
        if (!m_inRegistry || std::wcscmp(name, utils::SERVE_STALE_VALUE) != 0) {
            return false;
        }
        *value = m_registry;
        return true;
    }

private:
    const wchar_t* m_environment;
    bool m_inRegistry;
    DWORD m_registry;
};

}  // namespace test_dns
