// FIPS mode: the FIPS provider of OpenSSL 3, by the INI value FIPSMode or the
// machine's policy (the registry value, else the kernel's fips_enabled).
//
// The decision and its log records are the switch's; where the policy comes
// from and how the provider loads are given to it, so that both can be
// replaced (the default reads the machine and loads OpenSSL's provider).
#pragma once

#include <functional>

#include <wx/string.h>

class CFipsSwitch {
 public:
  // OpenSSL's error code for a library without FIPS support: a missing
  // provider module is handled as that code.
  static constexpr unsigned long kNoFipsSupport = 0x0F06D065;

  // What loading the provider gave: on, or the error code (kNoFipsSupport:
  // no FIPS support at all) and its text.
  struct Load {
    bool on = false;
    unsigned long code = 0;
    wxString text;
  };
  using PolicyReader = std::function<wxString()>;
  using ProviderLoader = std::function<Load()>;

  CFipsSwitch();  // MachinePolicy and LoadProvider
  CFipsSwitch(PolicyReader policy, ProviderLoader loader);

  // Enters FIPS mode when mode (the policy when mode is empty) is set and not
  // "0" (any case). False: the host must exit, the mode was asked for and the
  // provider is there but failed.
  bool SetFipsMode(const wxString& mode) const;

  // The registry's FIPSAlgorithmPolicy "Enabled", else the kernel's
  // fips_enabled; empty when neither is there.
  static wxString MachinePolicy();
  // Loads the FIPS provider (with the base provider) and makes FIPS the
  // default properties.
  static Load LoadProvider();

 private:
  PolicyReader m_policy;
  ProviderLoader m_loader;
};
