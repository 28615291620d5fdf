// Plugin packages next to the executable: removal packages (*.hyu), new
// packages (*.hyp), the list of Lua archives, and the relay plugin's
// leftover processes and locked executables.
//
// One installer serves one start: UninstallOldPlugins, InstallNewPlugins and
// ExpandZippath in this order (the first two only with install_plugins); the
// relay's leftovers found by the first are renamed by the second. Results are
// events written through the settings tree and log records, never exceptions.
#pragma once

#include <vector>

#include <wx/string.h>

#include "core/hya_core.hpp"

class wxZipEntry;

class CPluginInstaller {
 public:
  static constexpr int kEventInstalled = 5101, kEventInstallFailed = 5102, kEventRemoved = 5105,
                       kEventRemoveFailed = 5106;

  // dom: the settings tree (events, app.path.bin, app.lua.zippath); bin_dir:
  // the folder of the executable; app_name: the application's name.
  CPluginInstaller(HyaCore::CDom* dom, const wxString& bin_dir, const wxString& app_name);

  void UninstallOldPlugins();
  void InstallNewPlugins();
  // app.lua.zippath from the application's own archives, the ';' list
  // zip_path (the option zippath, plugins expanded) and ext_dir's *.hye.
  void ExpandZippath(wxString zip_path, const wxString& ext_dir);

  // The files (no folders, no hidden files) of folder whose names match the
  // pattern (case-sensitive), sorted by the bytes of the full path.
  static std::vector<wxString> ListFiles(const wxString& folder, const wxString& pattern);
  // "Feature-RELAY-Windows-1.0.0" gives "RELAY", "Pack-X" "X", "Single" "Single".
  static wxString PluginName(const wxString& base);
  static bool InstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString& target);
  static bool UninstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString& target);

  // The relay plugin's leftover processes and locked files.
  void CheckOldWebServer();
  bool ShutdownHyvp(const wxString& prefix);
  bool ShutdownNginx(const wxString& prefix);
  bool RenameLockedFile(const wxString& name);
  // The argument text of the web server's quit command.
  static wxString NginxQuitArguments(const wxString& relay);

 private:
  HyaCore::CDom* m_pDom;
  wxString m_strBinDir, m_strAppName;
  bool m_bHyvpLeftover = false, m_bNginxLeftover = false;
};
