// CWindowsSecurityCenter: one product's reports to the Security Center (the
// status file), written only when they change.
//
// The first report registers the product (again after a pending answer);
// a report whose state or up-to-date flag differs from the last written
// values, or the first of the run, writes the status and then the substatus
// "no action needed" (the anti-spyware product has no substatus to write).
// A failed or pending status write records nothing, so the next report writes
// again. Every outcome is traced on the Security Center component.
//
// Not safe for concurrent use: the caller serialises the reports.
#pragma once

#include <cstdint>
#include <string>

#include "apps/notifier/security_center/security_center_file.hpp"

namespace hya::notifier {

// What a product is registered as.
struct ProductIdentity {
  std::string display_name;
  std::string path;  // the agent host's program
};

class CWindowsSecurityCenter {
 public:
  CWindowsSecurityCenter(SecurityProduct product, const SecurityCenterFile& center, ProductIdentity identity);

  // state: kWscState*; upToDate is ignored for the firewall. 0 or the failing result code.
  std::uint32_t UpdateProductStatus(int state, bool upToDate);
  // The same with the up-to-date flag last written (the firewall's form).
  std::uint32_t UpdateProductStatus(int state) { return UpdateProductStatus(state, lastUpToDate_); }
  // Removes the product from the Security Center, with the traces of the outcome.
  void UnregisterProductForAll();

 private:
  std::uint32_t RegisterProduct();
  std::uint32_t WriteWscStatus(int state, bool upToDate);
  std::uint32_t WriteWscSubstatus(int value);
  std::uint32_t UnregisterProduct();
  std::string_view ClassName() const { return ProductClassName(product_); }

  SecurityProduct product_;
  const SecurityCenterFile& center_;
  ProductIdentity identity_;
  bool registered_ = false;
  int lastState_ = kWscStateOff;
  bool lastUpToDate_ = false;
  bool writePending_ = true;
};

}  // namespace hya::notifier
