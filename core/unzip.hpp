// Extracting ZIP archives entry by entry, under the caller's control.
#pragma once

#include <wx/string.h>

class wxZipEntry;

namespace HyaCore {

// Called once per entry with the caller's context, the entry and its target
// path (target folder, '/', entry name): true extracts it, false skips it.
using UnzipCallback = bool (*)(void* context, const wxZipEntry& entry, const wxString& target_path);

// Extracts archive into folder. A file goes to a temporary file beside its
// target that is then renamed over it, so a running executable is replaced
// rather than written into; folders are created. An archive holding an entry
// whose name is absolute, has a ".." component or that is a symbolic link is
// refused as a whole: no entry reaches the callback. False for such an
// archive, for an unreadable, truncated or corrupt one and when an entry
// could not be written; true otherwise.
bool Unzip(const wxString& archive, const wxString& folder, UnzipCallback callback, void* context);

// True when a ZIP entry name stays inside the folder it is extracted into:
// not empty, not absolute (no leading '/' or '\\', no drive letter) and
// without a "." or ".." component among those split at '/' or '\\'
// ("a/./b" is kept as harmless, only ".." is refused).
bool IsSafeEntryName(const std::string& name);

}  // namespace HyaCore
