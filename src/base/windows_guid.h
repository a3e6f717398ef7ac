// Windows network adapters are named by GUID; the configuration's physical
// interface choice and the Windows route records share one reading of it.
#pragma once

#include <string>
#include <string_view>

namespace tessaro {

// Trims blanks, strips surrounding braces and lower-cases.
std::string normalizeWindowsInterfaceGUID(std::string_view value);
// True when the normalised value has the canonical 8-4-4-4-12 hex form.
bool validWindowsInterfaceGUID(std::string_view value);

}  // namespace tessaro
