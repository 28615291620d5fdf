// The Security Center of this build: a status file that other tools read,
// <folder>/security-center.json (mode 0644), holding one entry per registered
// product under its class name:
//
//   {"AntiVirusProduct": {"displayName": "Halyard Agent 20", "path": "/opt/hya/hya",
//     "state": "on", "upToDate": true, "substatus": 1, "writes": 3,
//     "time": "2024-05-01T12:00:00Z"}, ...}
//
// "state" is "on", "off" or "snoozed"; the firewall has no "upToDate";
// "substatus" is 0 until one is written (1: no action needed); "writes" counts
// every write of the entry; "time" is the UTC time of the last one.
//
// Every call reads, changes and replaces the file (a temporary file in the
// same folder, synced, renamed over it) under an exclusive flock on
// <folder>/security-center.lock, so that writers in any process never lose
// each other's entries. The answers are Security Center's result codes: 0,
// kWscPending when the lock is not had within the wait (nothing is written),
// HRESULT_FROM_WIN32 of the Windows code for an I/O error, and
// kWscNotRegistered for a status of a product that has no entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hya::notifier {

enum class SecurityProduct { AntiVirus, AntiSpyware, Firewall };

// "AntiVirusProduct", "AntiSpywareProduct", "FirewallProduct".
std::string_view ProductClassName(SecurityProduct product);

inline constexpr std::uint32_t kWscPending = 0x8000000A;  // E_PENDING
// 0x8007xxxx: a Windows code as a result code (0 stays 0).
constexpr std::uint32_t HresultFromWin32(std::uint32_t code) { return code == 0 ? 0 : 0x80070000u | (code & 0xFFFFu); }
inline constexpr std::uint32_t kWscNotRegistered = HresultFromWin32(1168);  // ERROR_NOT_FOUND

// Product states.
inline constexpr int kWscStateOn = 0;
inline constexpr int kWscStateOff = 1;
inline constexpr int kWscStateSnoozed = 2;

inline constexpr std::string_view kSecurityCenterFileName = "security-center.json";
inline constexpr std::string_view kSecurityCenterLockName = "security-center.lock";
inline constexpr std::chrono::milliseconds kSecurityCenterLockWait{1000};

// $HYA_COMMON_APPDATA, or /var/lib/hya.
std::string SecurityCenterFolder();

class SecurityCenterFile {
 public:
  explicit SecurityCenterFile(std::string folder, std::chrono::milliseconds lockWait = kSecurityCenterLockWait);

  // Makes the product's entry (state off, not up to date, substatus 0) or
  // renames an existing one.
  std::uint32_t Register(SecurityProduct product, std::string_view displayName, std::string_view path) const;
  // state 0 on, 2 snoozed, anything else off; upToDate is not kept for the firewall.
  std::uint32_t UpdateStatus(SecurityProduct product, int state, bool upToDate) const;
  std::uint32_t UpdateSubstatus(SecurityProduct product, int substatus) const;
  // Removes the product's entry (kWscNotRegistered when it has none).
  std::uint32_t Unregister(SecurityProduct product) const;

  std::string FilePath() const;
  std::string LockPath() const;

 private:
  // Runs edit(document) under the lock and replaces the file when it answers 0.
  template <class Edit>
  std::uint32_t Rewrite(Edit edit) const;

  std::string folder_;
  std::chrono::milliseconds lockWait_;
};

}  // namespace hya::notifier
