#pragma once

#include "utils/Settings.h"

// What the process's settings reader had to correct, said once in the error log: the DLL has
// nobody else to tell. The DLL hands this to the process's reader at load.
void ReportSettings(const utils::CSettings& settings) noexcept;
