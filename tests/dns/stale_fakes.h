#pragma once

#include <winsock2.h>
#include <windows.h>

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

}  // namespace test_dns
