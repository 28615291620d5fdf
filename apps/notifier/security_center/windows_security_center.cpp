/*
 * Keeps one product's Security Center entry current through the shared status file.
 * UpdateProductStatus registers the product on first use. It then writes the status and a
 * substatus, but only when the reported values change or a write is still owed.
 * UnregisterProductForAll removes the entry. The register, status and unregister helpers each make
 * one call and trace failures other than a pending answer; the substatus helper traces any
 * non-zero result.
 */
#include "apps/notifier/security_center/windows_security_center.hpp"

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

namespace {

constexpr int kSubstatusNoAction = 1;

}  // namespace

CWindowsSecurityCenter::CWindowsSecurityCenter(SecurityProduct product, const SecurityCenterFile& center,
                                               ProductIdentity identity)
    : product_(product), center_(center), identity_(std::move(identity)) {}

std::uint32_t CWindowsSecurityCenter::UpdateProductStatus(int state, bool upToDate) {
  // Registration runs once per object. Only a pending answer clears the flag so the next report
  // tries again; any other failure is traced and not retried. A failed registration does not stop
  // the status write below.
  if (!registered_) {
    registered_ = true;
    std::uint32_t result = RegisterProduct();
    if (result == 0) {
      TRACE(kTraceInfo, kTraceSecurityCenter, "Registered Product (Display=%s, ExePath=%s)", identity_.display_name,
            identity_.path);
    } else if (result == kWscPending) {
      registered_ = false;
    } else {
      TRACE(kTraceError, kTraceSecurityCenter, "Failed to Register Product [hr=0x%X](Display=%s, ExePath=%s)", result,
            identity_.display_name, identity_.path);
    }
  }
  // Skips the write when nothing changed since the last successful write. writePending_ starts
  // true, so the first report always writes, even when it matches the initial Off and false
  // values.
  if (state == lastState_ && upToDate == lastUpToDate_ && !writePending_) return 0;

  std::uint32_t result = WriteWscStatus(state, upToDate);
  // A pending or failed status write returns before the last values are recorded, so a later
  // report of the same values writes again.
  if (result == kWscPending) return result;
  if (result != 0) {
    TRACE(kTraceError, kTraceSecurityCenter, "Failed to Write [%s] Status [hr=0x%X]", ClassName(), result);
    return result;
  }
  TRACE(kTraceInfo, kTraceSecurityCenter, "Write WSC [%s] Status [%d] successfully.", ClassName(), state);
  // A substatus failure is only traced. The status write still counts as done, the values are
  // recorded and the method returns 0.
  if (std::uint32_t substatus = WriteWscSubstatus(kSubstatusNoAction)) {
    TRACE(kTraceError, kTraceSecurityCenter, "Failed to Write WSC [%s] Substatus [%d] [hr=0x%X]", ClassName(),
          kSubstatusNoAction, substatus);
  } else {
    TRACE(kTraceInfo, kTraceSecurityCenter, "Write WSC [%s] Substatus [%d] successfully.", ClassName(),
          kSubstatusNoAction);
  }
  lastState_ = state;
  lastUpToDate_ = upToDate;
  writePending_ = false;
  return 0;
}

void CWindowsSecurityCenter::UnregisterProductForAll() {
  std::uint32_t result = UnregisterProduct();
  if (result == 0) {
    TRACE(kTraceInfo, kTraceSecurityCenter, "Unregistered WSC AntiVirus product (Vista and above) successfully.");
  } else if (result != kWscPending) {
    TRACE(kTraceError, kTraceSecurityCenter, "Failed to Unregister WSC [%s] Product [hr=0x%X]", ClassName(), result);
  }
}

std::uint32_t CWindowsSecurityCenter::RegisterProduct() {
  std::uint32_t result = center_.Register(product_, identity_.display_name, identity_.path);
  if (result != 0 && result != kWscPending) {
    TRACE(kTraceError, kTraceSecurityCenter, "IWscStatus::Register('%s', '%s'):hr=[0x%X]", identity_.path,
          identity_.display_name, result);
  }
  return result;
}

std::uint32_t CWindowsSecurityCenter::WriteWscStatus(int state, bool upToDate) {
  // Only On and Snoozed pass through unchanged; any other state, including an unknown code, is
  // written as Off.
  int mapped = state == kWscStateOn || state == kWscStateSnoozed ? state : kWscStateOff;
  std::uint32_t result = center_.UpdateStatus(product_, mapped, upToDate);
  if (result != 0 && result != kWscPending) {
    TRACE(kTraceError, kTraceSecurityCenter, "IWscStatus::UpdateStatus(%d, %d):hr=[0x%X]", mapped, upToDate, result);
  }
  return result;
}

std::uint32_t CWindowsSecurityCenter::WriteWscSubstatus(int value) {
  // The anti-spyware product is never sent a substatus; returning 0 makes the caller trace it as
  // written.
  if (product_ == SecurityProduct::AntiSpyware) return 0;
  std::uint32_t result = center_.UpdateSubstatus(product_, value);
  if (result != 0) TRACE(kTraceError, kTraceSecurityCenter, "IWscStatus::WriteWscSubstatus(%d):hr=[0x%X]", value, result);
  return result;
}

std::uint32_t CWindowsSecurityCenter::UnregisterProduct() {
  std::uint32_t result = center_.Unregister(product_);
  if (result != 0 && result != kWscPending) {
    TRACE(kTraceError, kTraceSecurityCenter, "IWscStatus::Unregister():hr=[0x%X]", result);
  }
  return result;
}

}  // namespace hya::notifier
