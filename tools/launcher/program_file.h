#pragma once

// Finding the files the launcher works with and reading their headers, before anything runs.

#include "launcher/pe_image.h"

#include <windows.h>

#include <string>

namespace launcher {

// Where CreateProcessW would find NAME: the search path of SearchPathW, with ".exe" added
// when the name has no extension. False with the system's error when there is no such file.
bool search_program(const std::wstring& name, std::wstring* path, DWORD* error);

// The absolute form of a path, for handing to another process.
bool full_path(const std::wstring& path, std::wstring* absolute, DWORD* error);

// False with the system's error when the file cannot be opened for reading (a folder, say).
bool read_file_facts(const std::wstring& path, image_facts* facts, DWORD* error);

// The system's text for an error code, without its line end; "error N" when it has none.
// Texts that name a file ("%1 is ...") name subject.
std::wstring system_message(DWORD error, const std::wstring& subject = L"");

// The folder this program was started from, with a trailing backslash.
std::wstring own_folder();

}  // namespace launcher
