// Extracting ZIP archives entry by entry, under the caller's control.
#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

class wxZipEntry;

namespace HyaCore {

// Called once per entry with the caller's context, the entry and its target
// path (target folder, '/', entry name): true extracts it, false skips it.
using UnzipCallback = bool (*)(void* context, const wxZipEntry& entry, const wxString& target_path);

// The most bytes one extracted entry may hold, and all extracted entries of
// one archive together: by default 256 MiB and 1 GiB (plugin packages are a
// few programs and Lua archives).
struct UnzipLimits {
  std::uint64_t entry_bytes = 256ull << 20;
  std::uint64_t archive_bytes = 1ull << 30;
};

// Extracts archive into folder, all or nothing: every file goes to a
// temporary file beside its target first, and only when every entry the
// callback took was written whole are they renamed over their targets (so a
// running executable is replaced rather than written into); otherwise the
// temporary files and the folders made for them are removed and the folder
// is as it was (a rename refused at that last step, when the file system
// fails, leaves the files renamed before it in place). A file's mode is the entry's permission bits (0644 when the
// archive was not made on Unix), without setuid, setgid and sticky bits,
// without what the process's umask takes away, and never writable by group or
// others. An archive holding an entry whose name is absolute, has a ".."
// component or that is a symbolic link is refused as a whole: no entry
// reaches the callback. False for such an archive, for an unreadable,
// truncated or corrupt one, for an entry over the entry limit or entries over
// the archive limit together (by their declared sizes and by the bytes read),
// and when an entry could not be written or renamed; true otherwise.
bool Unzip(const wxString& archive, const wxString& folder, UnzipCallback callback, void* context,
           const UnzipLimits& limits = {});

// True when a ZIP entry name stays inside the folder it is extracted into:
// not empty, not absolute (no leading '/' or '\\', no drive letter) and
// without a "." or ".." component among those split at '/' or '\\'
// ("a/./b" is kept as harmless, only ".." is refused).
bool IsSafeEntryName(const std::string& name);

}  // namespace HyaCore
