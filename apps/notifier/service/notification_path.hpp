// Where the notification file "hy_notifier.vif" lives, and its creation.
//
// The folder is the common app-data folder ($HYA_COMMON_APPDATA, or
// /var/lib/hya), which must exist. When the service account's
// HKCU "Software\Quillon\Halyard Notifier" "CreateFileFolder" (a DWORD) is
// non-zero it is "<volume root>ProgramData" instead, made when missing; the
// volume root is the mount point holding the app-data folder's real path,
// with a trailing "/" ("/" for the root file system, "/mnt/data/" for a mount
// at /mnt/data), at most 249 characters.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hya::notifier {

inline constexpr std::string_view kNotificationFileName = "hy_notifier.vif";
inline constexpr std::size_t kMaxVolumeRootLength = 249;

// The text of the mount table (/proc/self/mountinfo), or nothing when it cannot be read.
using MountTableReader = std::function<std::optional<std::string>()>;
std::optional<std::string> ReadProcessMountTable();

// The mount points of a mountinfo text (its fifth field, \ooo escapes decoded);
// lines without one are skipped.
std::vector<std::string> MountPoints(std::string_view mountInfo);

// The volume root of an absolute real path under a mountinfo text: the longest
// mount point that is the path or a folder above it, with a trailing "/".
// Nothing when no mount point holds it or the root is longer than 249 characters.
std::optional<std::string> VolumeRoot(std::string_view realPath, std::string_view mountInfo);

// The notification file's folder, with the traces of the service; nothing
// when the app-data folder is missing or the "ProgramData" folder cannot be
// had.
std::optional<std::string> GetNotificationFilePath(const MountTableReader& readMountTable = ReadProcessMountTable);

// folder/hy_notifier.vif
std::string NotificationFileIn(std::string_view folder);

// Creates the file empty (an existing one is truncated), mode 0644; false when it cannot.
bool CreateEmptyNotificationFile(const std::string& path);

}  // namespace hya::notifier
