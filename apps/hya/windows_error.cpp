/*
 * Logs a failed call's Windows code and system message as one wxLogError line.
 */
#include "apps/hya/windows_error.hpp"

#include <wx/log.h>

#include "platform/windows_code.hpp"

void LogWindowsError(std::uint32_t code, const char* what) {
  wxLogError("%s (error %u: %s)", what, static_cast<unsigned>(code), wxString::FromUTF8(hya::platform::WindowsText(code)));
}
