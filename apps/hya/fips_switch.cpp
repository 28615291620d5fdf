// FIPS mode: the FIPS provider of OpenSSL 3, by the INI value FIPSMode or the
// machine's policy (the registry value, else the kernel's fips_enabled).
#include <fstream>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <wx/filename.h>

#include "apps/hya/app.hpp"
#include "platform/registry.hpp"

namespace {

// OpenSSL's error code for a library without FIPS support: a missing
// provider module is handled as that code.
constexpr unsigned long kNoFipsSupport = 0x0F06D065;

wxString FipsPolicy() {
  auto key = hya::platform::registry::Key::Open(hya::platform::registry::Root::LocalMachine,
                                                "System\\CurrentControlSet\\Control\\Lsa\\FIPSAlgorithmPolicy");
  if (key)
    if (auto enabled = key->GetDword("Enabled")) return wxString::Format("%u", *enabled);
  std::ifstream in("/proc/sys/crypto/fips_enabled");
  std::string text;
  if (in >> text) return wxString::FromUTF8(text);
  return wxString();
}

wxString ModulesDir() {
  if (const char* dir = std::getenv("OPENSSL_MODULES"); dir && *dir) return wxString::FromUTF8(dir);
  const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  return wxString::FromUTF8(dir ? dir : "");
}

wxString ErrorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return wxString::FromUTF8(buf);
}

}  // namespace

bool CAgentApp::SetFipsMode() {
  wxString mode = m_pDom->GetWxString("app.fipsmode");
  if (mode.empty()) mode = FipsPolicy();
  if (mode.empty() || mode.IsSameAs("0", false)) {
    HYA_TRACE("Appl", "FIPS mode is OFF");
    return true;
  }
  unsigned long code = 0;
  wxString text;
  if (!wxFileName::FileExists(ModulesDir() + "/fips.so")) {
    code = kNoFipsSupport;
    text = "the library has no FIPS support (no FIPS provider in " + ModulesDir() + ")";
  } else {
    ERR_clear_error();
    OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
    // The FIPS provider carries no encoders or decoders: the base provider
    // keeps PEM keys and certificates readable.
    OSSL_PROVIDER* base = fips ? OSSL_PROVIDER_load(nullptr, "base") : nullptr;
    if (fips && base && EVP_default_properties_enable_fips(nullptr, 1) == 1) {
      HYA_TRACE("Appl", "FIPS mode is ON");
      return true;
    }
    code = ERR_peek_last_error();
    text = code ? ErrorText(code) : wxString("the FIPS provider did not load");
    if (code == kNoFipsSupport) code = kNoFipsSupport + 1;  // a module that is there but fails is a failure
    if (base) OSSL_PROVIDER_unload(base);
    if (fips) OSSL_PROVIDER_unload(fips);
  }
  wxLogWarning("Tried to enter FIPS mode but failed: %s", text);
  if (code == kNoFipsSupport) return true;
  wxLogError("Failed to enter FIPS mode. Exiting.");
  return false;
}
