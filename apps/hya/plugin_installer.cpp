// The plugin installer: packages, the list of Lua archives, the relay's leftovers.
#include "apps/hya/plugin_installer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>
#include <wx/zipstrm.h>

#include "apps/hya/etc_folder.hpp"
#include "apps/hya/trace.hpp"
#include "platform/pending_delete.hpp"
#include "platform/windows_code.hpp"

namespace {

std::string Utf8(const wxString& s) { return s.utf8_string(); }

// "<what> (error <code>: <message>)" for the Windows code of errno value err.
void LogSysErrorCode(int err, const wxString& what) {
  // The errno value is turned into a Windows-style code so these records read like the rest of the
  // host's error log.
  std::uint32_t code = hya::platform::WindowsCode(err);
  wxLogError("%s (error %u: %s)", what, static_cast<unsigned>(code), wxString::FromUTF8(hya::platform::WindowsText(code)));
}

bool Readable(const wxString& path) { return access(Utf8(path).c_str(), R_OK) == 0; }

bool IsFile(const wxString& path) {
  struct stat st;
  return stat(Utf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CPluginInstaller::CPluginInstaller(HyaCore::CDom* dom, const wxString& bin_dir, const wxString& app_name)
    : m_pDom(dom), m_strBinDir(bin_dir), m_strAppName(app_name) {}

// Returns the full paths of the regular files in folder whose names match pattern, skipping every
// entry whose name begins with '.'; stat follows links, so a link to a regular file is listed. A
// folder that cannot be opened gives an empty list.
std::vector<wxString> CPluginInstaller::ListFiles(const wxString& folder, const wxString& pattern) {
  std::vector<std::string> found;
  const std::string dir = Utf8(folder);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string full = dir + "/" + e->d_name;
      if (!IsFile(wxString::FromUTF8(full))) continue;
      if (wxMatchWild(pattern, wxString::FromUTF8(e->d_name), true)) found.push_back(std::move(full));
    }
    closedir(d);
  }
  // Sorting keeps the order in which packages are handled the same from run to run.
  std::sort(found.begin(), found.end());  // by the bytes of the full path
  std::vector<wxString> out;
  for (auto& f : found) out.push_back(wxString::FromUTF8(f));
  return out;
}

// Takes the second '-'-separated field of a base name: "Agent-RELAY-1.2" gives "RELAY", "a-b"
// gives "b", and a name without a dash is returned whole.
wxString CPluginInstaller::PluginName(const wxString& base) {
  int dash = base.Find('-');
  if (dash == wxNOT_FOUND) return base;
  wxString rest = base.Mid(static_cast<size_t>(dash) + 1);
  dash = rest.Find('-');
  return dash == wxNOT_FOUND ? rest : rest.Left(static_cast<size_t>(dash));
}

namespace {

// The event is reused for every package, so each field is written again here; the data reads
// "plugin|base|path", and the time in seconds is the millisecond time divided by 1000, truncated.
void FillEvent(HyaCore::CAgentEvent& event, const wxString& path) {
  wxFileName name(path);
  event.SetData(wxString::Format("%s|%s|%s", CPluginInstaller::PluginName(name.GetName()), name.GetName(), path));
  std::int64_t now = HyaCore::TimeNowMillis();
  event.SetJTime(now);
  event.SetTime(now / 1000);
}

// Installed and removed give Info severity; both failure codes give Warning.
void SetResult(HyaCore::CAgentEvent& event, int code) {
  event.SetEventCode(code);
  bool ok = code == CPluginInstaller::kEventInstalled || code == CPluginInstaller::kEventRemoved;
  event.SetSeverity(HyaCore::CAgentEvent::ToSeverity(ok ? wxLOG_Info : wxLOG_Warning));
}

}  // namespace

// Only traces each entry; the answer handed back to Unzip is true whenever a context is given.
bool CPluginInstaller::InstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString&) {
  if (!context) return false;
  HYA_TRACE("Appl", "  extracting: %s (%lu bytes)", entry.GetName(), static_cast<unsigned long>(entry.GetSize()));
  return true;
}

// Deletes the entry's target file and always answers false to Unzip.
bool CPluginInstaller::UninstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString& target) {
  if (!context) return false;
  HYA_TRACE("Appl", "  removing: %s (%lu bytes)", entry.GetName(), static_cast<unsigned long>(entry.GetSize()));
  unlink(Utf8(target).c_str());  // a failure is of no consequence
  return false;
}

// Must run before InstallNewPlugins: CheckOldWebServer sets the leftover flags that the RELAY
// package uses later. Each .hyu package gets one event, whether it succeeds or fails.
void CPluginInstaller::UninstallOldPlugins() {
  CheckOldWebServer();
  const std::vector<wxString> packages = ListFiles(m_strBinDir, "*.hyu");
  if (packages.empty()) return;
  HyaCore::CAgentEvent event;
  for (const auto& p : packages) {
    FillEvent(event, p);
    if (Readable(p)) {
      HYA_TRACE("Appl", "Removing files from %s", p);
      if (HyaCore::Unzip(p, m_strBinDir, UninstallPluginZipCB, this)) {
        HYA_TRACE("Appl", "Successfully removed files for plugin '%s'. Deleting '%s'", wxFileName(p).GetName(), p);
        // A package that cannot be deleted is still reported as removed; only a log record marks
        // it.
        if (unlink(Utf8(p).c_str()) != 0) LogSysErrorCode(errno, wxString::Format("Unable to delete %s", p));
        SetResult(event, kEventRemoved);
      } else {
        SetResult(event, kEventRemoveFailed);
      }
    } else {
      wxLogWarning("Plugin file '%s' isn't readable", p);
      SetResult(event, kEventRemoveFailed);
    }
    m_pDom->AgentEventWrite(event);
  }
  // Set once, after the loop, and only when at least one package was found.
  m_pDom->Set("hya.HeartbeatNow", true);
}

void CPluginInstaller::InstallNewPlugins() {
  // Agent-Core files are deleted on every call, even when no .hyp package follows.
  for (const auto& f : ListFiles(m_strBinDir, "Agent-Core*")) unlink(Utf8(f).c_str());
  const std::vector<wxString> packages = ListFiles(m_strBinDir, "*.hyp");
  if (packages.empty()) return;
  HyaCore::CAgentEvent event;
  bool handled = false;
  for (const auto& p : packages) {
    const wxString base = wxFileName(p).GetName();
    const wxString name = PluginName(base);
    if (name == "RELAY") {
      bool renamed = false;
      // The flags are cleared after use, so several RELAY packages rename the leftovers only once.
      if (m_bHyvpLeftover) {
        renamed |= RenameLockedFile("hyvp");
        m_bHyvpLeftover = false;
      }
      if (m_bNginxLeftover) {
        renamed |= RenameLockedFile("nginx");
        m_bNginxLeftover = false;
      }
      // RenameLockedFile answers false when the file is absent, so this error appears only when a
      // leftover binary was actually moved aside.
      if (renamed) wxLogError("zombie process hyvp or nginx is detected, need reboot system to complete upgrade.");
    }
    // Without hyva-bld in the etc folder the VMWARE package is deleted unread; it gets no event
    // and does not count towards the heartbeat.
    if (name == "VMWARE" && !wxFileName::Exists(EtcFolder() + "/hyva-bld")) {
      wxLogVerbose("Skip to install vmware plugin in agent mode.");
      unlink(Utf8(p).c_str());
      continue;
    }
    handled = true;
    FillEvent(event, p);
    if (Readable(p)) {
      HYA_TRACE("Appl", "Extracting files from %s", p);
      if (HyaCore::Unzip(p, m_strBinDir, InstallPluginZipCB, this)) {
        HYA_TRACE("Appl", "Successfully extracted files for plugin '%s'. Deleting '%s'", base, p);
        // A package that was extracted is renamed to ".done" instead of being unlinked.
        if (rename(Utf8(p).c_str(), Utf8(p + ".done").c_str()) != 0)
          LogSysErrorCode(errno, wxString::Format("Unable to delete %s", p));
        SetResult(event, kEventInstalled);
      } else {
        SetResult(event, kEventInstallFailed);
      }
    } else {
      wxLogWarning("Plugin file '%s' isn't readable", p);
      SetResult(event, kEventInstallFailed);
    }
    m_pDom->AgentEventWrite(event);
  }
  // The heartbeat is asked for only when some package went past the VMWARE skip.
  if (handled) m_pDom->Set("hya.HeartbeatNow", true);
}

void CPluginInstaller::ExpandZippath(wxString zip_path, const wxString& ext_dir) {
  wxString z;
  const wxString core = m_strBinDir + "/hya_core/";
  const wxString own = core + m_strAppName + ".hye", common = core + "hya.hye";
  if (wxFileName::FileExists(own)) z = own;
  // For the application "hya" its own file and the shared file are the same one, so it is added
  // only once.
  if (m_strAppName != "hya" && wxFileName::FileExists(common)) z += (z.empty() ? "" : ";") + common;
  if (!ext_dir.empty()) {
    wxFileName pattern(ext_dir + "/", "*.hye");
    pattern.MakeAbsolute(m_strBinDir);
    if (wxFileName::DirExists(pattern.GetPath()))
      zip_path += (zip_path.empty() ? "" : ";") + pattern.GetFullPath();
  }
  HYA_TRACE("Appl", "zipFilespec: %s", zip_path);
  if (!zip_path.empty()) {
    for (const auto& element : wxSplit(zip_path, ';', '\0')) {
      if (element.empty()) continue;
      wxFileName pattern(wxExpandEnvVars(element));
      if (pattern.IsRelative()) pattern.MakeAbsolute(m_strBinDir);
      std::vector<wxString> matches;
      // The folder needs read and search permission; without them it gives no matches.
      if (access(Utf8(pattern.GetPath()).c_str(), R_OK | X_OK) == 0) matches = ListFiles(pattern.GetPath(), pattern.GetFullName());
      for (const auto& m : matches) {
        if (Readable(m)) {
          HYA_TRACE("Appl", "Adding extension file '%s' to the search path.", m);
          z += (z.empty() ? "" : ";") + m;
        } else {
          wxLogWarning("Extension file '%s' isn't readable", m);
        }
      }
      // The "no matches" warning is given only for a literal file name; a wildcard that matches
      // nothing stays silent.
      if (matches.empty() && pattern.GetFullName().find_first_of("*?") == wxString::npos)
        wxLogWarning("%s: no matches", element);
    }
  }
  // An empty list leaves app.lua.zippath unset rather than clearing it.
  if (!z.empty()) {
    m_pDom->SetWx("app.lua.zippath", z);
    HYA_TRACE("Appl", "app.lua.zippath '%s' ", z);
  } else {
    HYA_TRACE("Appl", "app.lua.zippath empty ");
  }
}

// --- the relay plugin's leftovers.

void CPluginInstaller::CheckOldWebServer() {
  // Both sides are lowercased, so the bin prefix is compared with the processes' command lines
  // without regard to case. A failed shutdown is remembered for the RELAY package.
  const wxString prefix = m_pDom->GetWxString("app.path.bin").Lower();
  if (!ShutdownHyvp(prefix)) {
    m_bHyvpLeftover = true;
    wxLogError("Shutdown hyvp fails");
  }
  if (!ShutdownNginx(prefix)) {
    m_bNginxLeftover = true;
    wxLogError("Shutdown nginx fails");
  }
}

namespace {

// The command line belongs to a program of the bin folder: the folder and a
// separator begin it ("/opt/a/bin2/x" is not in "/opt/a/bin").
bool StartedFrom(const wxString& command_line, const wxString& prefix) {
  return !command_line.empty() && command_line.StartsWith(prefix + "/");
}

// Always answers result, whether or not the pid file could be deleted.
bool DeleteInvalidPidFile(unsigned long pid, const wxString& pid_file, bool result) {
  bool deleted = unlink(Utf8(pid_file).c_str()) == 0;
  wxLogWarning("(pid=%lu) in %s is invalid. %s deleted the pid file.", pid, pid_file,
               deleted ? "Successfully" : "Unsuccessfully");
  return result;
}

}  // namespace

// No pid file means there is nothing to stop (true). A pid of 0 deletes the file and answers
// false. A process not started from the bin folder marks the file as stale: it is deleted and true
// is answered. Otherwise the process is given 5000 ms to end.
bool CPluginInstaller::ShutdownHyvp(const wxString& prefix) {
  const wxString pid_file = m_pDom->GetPluginWorkdirWx("relay") + "/hyvp.pid";
  if (!wxFileName::Exists(pid_file)) return true;
  unsigned long pid = HyaCore::ReadPidFile(pid_file);
  if (pid == 0) {
    wxLogWarning("Invalid hyvp process ID(0).");
    return DeleteInvalidPidFile(pid, pid_file, false);
  }
  // Held before its command line is read: the process checked is the one killed.
  HyaCore::CProcessRef process(pid);
  const wxString cmd = process.CommandLine().Lower();
  if (!StartedFrom(cmd, prefix)) {
    wxLogWarning("(pid=%lu) might not be the hyvp process. cmd: %s", pid, cmd);
    return DeleteInvalidPidFile(pid, pid_file, true);
  }
  if (process.Kill(5000)) {
    wxLogVerbose("hyvp process (pid=%lu) is terminated.", pid);
    // The file is deleted only if it still exists after the process has ended.
    if (wxFileName::Exists(pid_file) && unlink(Utf8(pid_file).c_str()) != 0) wxLogWarning("Fail to delete hyvp pid file.");
    return true;
  }
  wxLogWarning("Fail to terminate hyvp process (pid=%lu).", pid);
  return false;
}

// For relay "/var/r" this gives ` -p "/var/r/" -c "/var/r/nginx.conf" -s quit`; the leading space
// separates the arguments from the program path.
wxString CPluginInstaller::NginxQuitArguments(const wxString& relay) {
  return " -p \"" + relay + "/\" -c \"" + relay + "/nginx.conf\" -s quit";
}

bool CPluginInstaller::ShutdownNginx(const wxString& prefix) {
  const wxString relay = m_pDom->GetPluginWorkdirWx("relay");
  const wxString pid_file = relay + "/nginx.pid";
  if (!wxFileName::Exists(pid_file)) return true;
  unsigned long pid = HyaCore::ReadPidFile(pid_file);
  if (pid == 0) {
    wxLogWarning("Invalid nginx process ID(0).");
    return DeleteInvalidPidFile(pid, pid_file, false);
  }
  HyaCore::CProcessRef process(pid);
  const wxString cmd = process.CommandLine().Lower();
  if (!StartedFrom(cmd, prefix)) {
    wxLogWarning("(pid=%lu) might not be nginx process. cmd: %s", pid, cmd);
    return DeleteInvalidPidFile(pid, pid_file, true);
  }
  wxString output, errors;
  long code = 0;
  // The quit command returns before the server has ended: its end is awaited.
  if (HyaCore::Execute(m_strBinDir + "/nginx", NginxQuitArguments(relay), output, code, errors) &&
      process.WaitForEnd(10000)) {
    wxLogVerbose("Web server (pid=%lu) is terminated.", pid);
    if (wxFileName::Exists(pid_file) && unlink(Utf8(pid_file).c_str()) != 0) wxLogWarning("Fail to delete nginx pid file.");
    return true;
  }
  wxLogWarning("Could not shutdown web server (pid=%lu)", pid);
  return false;
}

// Moves bin/<name> to <name>.old and answers true once it has been renamed, even when the delete
// at boot cannot be scheduled; it answers false when the file is missing or the rename fails.
bool CPluginInstaller::RenameLockedFile(const wxString& name) {
  const wxString file = m_strBinDir + "/" + name, old = file + ".old";
  if (!wxFileName::Exists(file)) return false;
  // rename replaces any .old file left by an earlier run.
  if (rename(Utf8(file).c_str(), Utf8(old).c_str()) != 0) {
    wxLogWarning("Unable to rename %s to %s. GetLastError(%d).", file, old,
                 static_cast<int>(hya::platform::WindowsCode(errno)));
    return false;
  }
  // Deleted at the next start: systemd-tmpfiles --remove --boot reads this file at every boot.
  auto scheduled =
      hya::platform::ScheduleDeleteAtBoot(Utf8(old), Utf8(EtcFolder() + "/tmpfiles.d/hya-pending-delete.conf"));
  if (!scheduled)
    wxLogWarning("Unable to delete %s when system restart. GetLastError(%d).", old, static_cast<int>(scheduled.error()));
  return true;
}
