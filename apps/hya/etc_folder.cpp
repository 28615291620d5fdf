/*
 * Resolves the configuration folder: HYA_ETC_DIR when set and non-empty, otherwise /etc.
 */
#include "apps/hya/etc_folder.hpp"

#include <cstdlib>

wxString EtcFolder() {
  const char* etc = std::getenv("HYA_ETC_DIR");
  return wxString::FromUTF8(etc && *etc ? etc : "/etc");
}
