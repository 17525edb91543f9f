#pragma once

// Which of the received lines the viewer shows, and which it marks: the viewer's own choice,
// made after a line has arrived, unlike the ring's filter, which writers apply before they
// store a line. Lines hidden here still count as received and still go to --output.

#include <windows.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace log_viewer {

// Whether text holds part, ignoring ASCII case; an empty part is in every text.
bool contains_ignoring_case(const std::string& text, const std::string& part);

// The thread id a log line starts with ("(<digits>) "), or 0 when it has none.
DWORD thread_id_of(const std::string& line);

// Which process each running thread belongs to, as one thread snapshot saw them.
class thread_owners {
public:
    // Takes a new snapshot; false (and no thread known) when the system gives none.
    bool refresh();
    // The owning process of a thread of the last snapshot, or 0 for a thread that had
    // already ended (or was not yet running) when it was taken.
    DWORD process_of(DWORD thread_id) const;

private:
    std::unordered_map<DWORD, DWORD> m_owner;
};

enum class line_verdict { shown, excluded, other_process, unknown_process };

class line_selection {
public:
    void set_pid(DWORD pid) noexcept { m_pid = pid; }
    DWORD pid() const noexcept { return m_pid; }
    // An empty text clears the list; any other is added to it.
    void exclude(const std::string& text);
    void highlight(const std::string& text);
    const std::vector<std::string>& excluded() const noexcept { return m_exclude; }
    const std::vector<std::string>& highlighted() const noexcept { return m_highlight; }

    // For a batch of lines that has just arrived: looks at the threads as they are now, so
    // that a line's thread is found while it still runs. Only with a pid set.
    void lines_arrived();
    line_verdict judge(const std::string& line) const;
    bool is_highlighted(const std::string& line) const;

    // What the status line says about the selection (empty when there is none), with the
    // counts of lines hidden so far.
    std::string describe() const;
    void count(line_verdict verdict) noexcept;

private:
    DWORD m_pid = 0;
    std::vector<std::string> m_exclude;
    std::vector<std::string> m_highlight;
    thread_owners m_owners;
    unsigned long m_excluded = 0;
    unsigned long m_other_process = 0;
    unsigned long m_unknown_process = 0;
};

}  // namespace log_viewer
