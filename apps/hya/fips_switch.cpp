// FIPS mode: the decision, the machine's policy and the provider's load.
#include "apps/hya/fips_switch.hpp"

#include <cstdlib>
#include <fstream>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <wx/filename.h>
#include <wx/log.h>

#include "apps/hya/trace.hpp"
#include "platform/registry.hpp"

namespace {

// The OPENSSL_MODULES variable, when set and non-empty, wins over the folder built into the
// library; when the library reports none the result is empty and LoadProvider then looks for
// "/fips.so" at the root.
wxString ModulesDir() {
  if (const char* dir = std::getenv("OPENSSL_MODULES"); dir && *dir) return wxString::FromUTF8(dir);
  const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  return wxString::FromUTF8(dir ? dir : "");
}

// ERR_error_string_n cuts the text to fit the 256-byte buffer and always ends it with a NUL.
wxString ErrorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return wxString::FromUTF8(buf);
}

}  // namespace

// The registry value wins; when the key or its "Enabled" value is missing, the first
// whitespace-delimited token of fips_enabled is used, so a file holding "1\n" gives "1".
wxString CFipsSwitch::MachinePolicy() {
  auto key = hya::platform::registry::Key::Open(hya::platform::registry::Root::LocalMachine,
                                                "System\\CurrentControlSet\\Control\\Lsa\\FIPSAlgorithmPolicy");
  if (key)
    if (auto enabled = key->GetDword("Enabled")) return wxString::Format("%u", *enabled);
  std::ifstream in("/proc/sys/crypto/fips_enabled");
  std::string text;
  if (in >> text) return wxString::FromUTF8(text);
  return wxString();
}

CFipsSwitch::CFipsSwitch() : CFipsSwitch(MachinePolicy, LoadProvider) {}

CFipsSwitch::CFipsSwitch(PolicyReader policy, ProviderLoader loader)
    : m_policy(std::move(policy)), m_loader(std::move(loader)) {}

CFipsSwitch::Load CFipsSwitch::LoadProvider() {
  Load load;
  // A missing fips.so is reported as kNoFipsSupport, which SetFipsMode tolerates: the host goes on
  // without FIPS instead of exiting.
  if (!wxFileName::FileExists(ModulesDir() + "/fips.so")) {
    load.code = kNoFipsSupport;
    load.text = "the library has no FIPS support (no FIPS provider in " + ModulesDir() + ")";
    return load;
  }
  // Clears older errors so that ERR_peek_last_error below reports only what this attempt left.
  ERR_clear_error();
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  // The FIPS provider carries no encoders or decoders: the base provider
  // keeps PEM keys and certificates readable.
  OSSL_PROVIDER* base = fips ? OSSL_PROVIDER_load(nullptr, "base") : nullptr;
  if (fips && base && EVP_default_properties_enable_fips(nullptr, 1) == 1) {
    load.on = true;
    return load;
  }
  // With no queued error the code stays 0, which SetFipsMode also treats as a failure that ends
  // the host.
  load.code = ERR_peek_last_error();
  load.text = load.code ? ErrorText(load.code) : wxString("the FIPS provider did not load");
  if (load.code == kNoFipsSupport) load.code = kNoFipsSupport + 1;  // a module that is there but fails is a failure
  // On failure both providers are unloaded, so a half-loaded state is not kept.
  if (base) OSSL_PROVIDER_unload(base);
  if (fips) OSSL_PROVIDER_unload(fips);
  return load;
}

// A non-empty configured value overrides the machine policy: configured "" with policy "0" logs
// OFF and answers true; configured "1" with a load that fails with code 0 answers false.
bool CFipsSwitch::SetFipsMode(const wxString& configured) const {
  wxString mode = configured;
  if (mode.empty()) mode = m_policy();
  if (mode.empty() || mode.IsSameAs("0", false)) {
    HYA_TRACE("Appl", "FIPS mode is OFF");
    return true;
  }
  const Load load = m_loader();
  if (load.on) {
    HYA_TRACE("Appl", "FIPS mode is ON");
    return true;
  }
  wxLogWarning("Tried to enter FIPS mode but failed: %s", load.text);
  // Only a library without FIPS support is survivable; any other load failure makes the host exit.
  if (load.code == kNoFipsSupport) return true;
  wxLogError("Failed to enter FIPS mode. Exiting.");
  return false;
}
