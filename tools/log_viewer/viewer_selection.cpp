#include "viewer_selection.h"

#include "utils/Handle.h"

#include <tlhelp32.h>

#include <cstdio>

namespace log_viewer {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& text : texts) {
        list += (list.empty() ? "\"" : ", \"") + text + "\"";
    }
    return list;
}

}  // namespace

bool contains_ignoring_case(const std::string& text, const std::string& part) {
    if (part.size() > text.size()) {
        return false;
    }
    for (std::size_t start = 0; start + part.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && lower(text[start + i]) == lower(part[i])) {
            ++i;
        }
        if (i == part.size()) {
            return true;
        }
    }
    return false;
}

DWORD thread_id_of(const std::string& line) {
    if (line.size() < 3 || line[0] != '(') {
        return 0;
    }
    unsigned long long id = 0;
    std::size_t i = 1;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        id = id * 10 + static_cast<unsigned>(line[i] - '0');
        if (id > 0xFFFFFFFFull) {
            return 0;
        }
    }
    if (i == 1 || i >= line.size() || line[i] != ')') {
        return 0;
    }
    return static_cast<DWORD>(id);
}

bool thread_owners::refresh() {
    m_owner.clear();
    utils::CFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        m_owner[entry.th32ThreadID] = entry.th32OwnerProcessID;
        entry.dwSize = sizeof entry;
    }
    return true;
}

DWORD thread_owners::process_of(DWORD thread_id) const {
    const auto found = m_owner.find(thread_id);
    return found == m_owner.end() ? 0 : found->second;
}

void line_selection::exclude(const std::string& text) {
    if (text.empty()) {
        m_exclude.clear();
    } else {
        m_exclude.push_back(text);
    }
}

void line_selection::highlight(const std::string& text) {
    if (text.empty()) {
        m_highlight.clear();
    } else {
        m_highlight.push_back(text);
    }
}

void line_selection::lines_arrived() {
    if (m_pid != 0) {
        m_owners.refresh();
    }
}

line_verdict line_selection::judge(const std::string& line) const {
    for (const std::string& text : m_exclude) {
        if (contains_ignoring_case(line, text)) {
            return line_verdict::excluded;
        }
    }
    if (m_pid != 0) {
        const DWORD thread = thread_id_of(line);
        const DWORD process = thread == 0 ? 0 : m_owners.process_of(thread);
        if (process == 0) {
            return line_verdict::unknown_process;
        }
        if (process != m_pid) {
            return line_verdict::other_process;
        }
    }
    return line_verdict::shown;
}

bool line_selection::is_highlighted(const std::string& line) const {
    for (const std::string& text : m_highlight) {
        if (contains_ignoring_case(line, text)) {
            return true;
        }
    }
    return false;
}

void line_selection::count(line_verdict verdict) noexcept {
    switch (verdict) {
        case line_verdict::excluded:
            ++m_excluded;
            break;
        case line_verdict::other_process:
            ++m_other_process;
            break;
        case line_verdict::unknown_process:
            ++m_unknown_process;
            break;
        case line_verdict::shown:
            break;
    }
}

std::string line_selection::describe() const {
    std::string text;
    char counts[96];
    if (m_pid != 0) {
        std::snprintf(counts, sizeof counts,
                      "pid %lu (hidden: %lu of other processes, %lu of pid ?)",
                      static_cast<unsigned long>(m_pid), m_other_process, m_unknown_process);
        text += counts;
    }
    if (!m_exclude.empty()) {
        std::snprintf(counts, sizeof counts, " (%lu hidden)", m_excluded);
        text += (text.empty() ? "" : ", ") + std::string("excluding ") + quoted_list(m_exclude) +
                counts;
    }
    if (!m_highlight.empty()) {
        text +=
            (text.empty() ? "" : ", ") + std::string("highlighting ") + quoted_list(m_highlight);
    }
    return text;
}

}  // namespace log_viewer
