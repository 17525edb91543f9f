#include "program_file.h"

#include "utils/Handle.h"

#include <vector>

namespace launcher {

namespace {

// Reads at offsets of an open file; each read moves the file pointer itself, so the reader
// never relies on where the previous one left it.
class file_reader final : public byte_reader {
public:
    explicit file_reader(HANDLE file) noexcept : m_file(file) {}

    bool read(std::uint32_t offset, void* buffer, size_t size) const override {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        if (!::SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN)) {
            return false;
        }
        DWORD got = 0;
        return ::ReadFile(m_file, buffer, static_cast<DWORD>(size), &got, nullptr) && got == size;
    }

private:
    HANDLE m_file;
};

// Calls a Win32 function that fills a wide buffer and returns the length it needs when the
// buffer is too small, until the buffer is large enough.
template <class Fill>
bool fill_string(Fill fill, std::wstring* out, DWORD* error) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            *error = ::GetLastError();
            return false;
        }
        if (length < buffer.size()) {
            out->assign(buffer.data(), length);
            return true;
        }
        buffer.resize(static_cast<size_t>(length) + 1);
    }
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
}

}  // namespace

bool search_program(const std::wstring& name, std::wstring* path, DWORD* error) {
    return fill_string(
        [&](wchar_t* buffer, DWORD size) {
            return ::SearchPathW(nullptr, name.c_str(), L".exe", size, buffer, nullptr);
        },
        path, error);
}

bool full_path(const std::wstring& path, std::wstring* absolute, DWORD* error) {
    return fill_string(
        [&](wchar_t* buffer, DWORD size) {
            return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
        },
        absolute, error);
}

bool read_file_facts(const std::wstring& path, image_facts* facts, DWORD* error) {
    utils::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        *error = ::GetLastError();
        return false;
    }
    *facts = read_image_facts(file_reader(file.get()));
    return true;
}

std::wstring system_message(DWORD error, const std::wstring& subject) {
    wchar_t* text = nullptr;
    // Every insert a text may hold gets the subject, so none reads past the array.
    const std::wstring shown = subject.empty() ? std::wstring(L"the file") : subject;
    DWORD_PTR inserts[9];
    for (DWORD_PTR& insert : inserts) {
        insert = reinterpret_cast<DWORD_PTR>(shown.c_str());
    }
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0,
        reinterpret_cast<va_list*>(inserts));
    std::wstring message;
    if (length != 0 && text != nullptr) {
        message.assign(text, length);
    }
    if (text != nullptr) {
        ::LocalFree(text);
    }
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = L"error " + std::to_wstring(error);
    }
    return message;
}

std::wstring own_folder() {
    std::wstring self;
    DWORD error = 0;
    const bool found = fill_string(
        [](wchar_t* buffer, DWORD size) {
            const DWORD length = ::GetModuleFileNameW(nullptr, buffer, size);
            // A cut name fills the buffer exactly; ask for a larger one.
            return length == size ? size + MAX_PATH : length;
        },
        &self, &error);
    if (!found) {
        return {};
    }
    const size_t slash = self.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : self.substr(0, slash + 1);
}

}  // namespace launcher
