// What a desktop toast shows: its image file (in the program's folder) and
// its three texts, from the resource module.
//
//   anti-malware:   131; 231 with the detection name; 232 with the file name
//                   of the infected resource (string 235 for several spyware items)
//   web reputation: 133; 233 with the address cut after its host; 234 with
//                   the risk level's text
//
// The file name and the cut address are taken again from what the toast
// holds, so a full path or address shows the same. A string that cannot be
// loaded or formatted gives no toast, after one of the traces of the
// toast's kind (each ends in "\n").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/tray/view.hpp"

namespace hya::notifier {

inline constexpr std::string_view kAntiMalwareToastImage = "ToastMalwareEvent.png";
inline constexpr std::string_view kWebReputationToastImage = "ToastWRSEvent.png";

struct ToastContent {
  std::string image;  // file name
  std::vector<std::string> texts;
  friend bool operator==(const ToastContent&, const ToastContent&) = default;
};

std::optional<ToastContent> AntiMalwareToastContent(const AntiMalwareToast& toast, const ResourceModule& module);
std::optional<ToastContent> WebReputationToastContent(const WebReputationToast& toast, const ResourceModule& module);

}  // namespace hya::notifier
