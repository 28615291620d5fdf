// A program for the session launch test: writes what it was started with
// (ids, groups, session, parent, folder, arguments, descriptors, signals,
// environment) as "key=value" lines to $HYA_PROBE_DIR/<pid>.txt, then ends.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Walked at the end so that every variable is written as its own "env" line, in the order the
// process received them.
extern char** environ;

namespace {

// Gives the target of a link such as /proc/self/fd/0, or an empty string when it cannot be read.
// readlink adds no terminator, so the string is built from the returned length.
std::string Link(const char* path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path, target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The "Sig..." line of our status, e.g. SigBlk or SigIgn.
std::string StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".." and the descriptor the directory listing itself holds, so only the
    // inherited descriptors are listed.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    list += (list.empty() ? "" : ",") + std::string(entry->d_name);
  }
  closedir(dir);
  return list;
}

}  // namespace

int main(int argc, char**) {
  const char* folder = std::getenv("HYA_PROBE_DIR");
  if (!folder) return 2;
  // getgroups(0, nullptr) returns only the count; it sizes the vector that the second call fills.
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  char cwd[PATH_MAX] = "";
  // A folder that cannot be read is reported as an empty cwd.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';

  std::string report;
  auto line = [&](const std::string& key, const std::string& value) { report += key + "=" + value + "\n"; };
  line("pid", std::to_string(getpid()));
  line("ppid", std::to_string(getppid()));
  line("sid", std::to_string(getsid(0)));
  line("uid", std::to_string(getuid()) + "," + std::to_string(geteuid()));
  line("gid", std::to_string(getgid()) + "," + std::to_string(getegid()));
  std::string group_list;
  for (gid_t g : groups) group_list += (group_list.empty() ? "" : ",") + std::to_string(g);
  line("groups", group_list);
  line("cwd", cwd);
  line("argc", std::to_string(argc));
  // Reports what descriptors 0 to 2 point to, so the test can see where input and output go.
  for (int fd = 0; fd <= 2; ++fd)
    line("fd" + std::to_string(fd), Link(("/proc/self/fd/" + std::to_string(fd)).c_str()));
  line("fds", OpenDescriptors());
  line("blocked", StatusField("SigBlk"));
  line("ignored", StatusField("SigIgn"));
  for (char** e = environ; *e; ++e) line("env", *e);

  const std::string path = std::string(folder) + "/" + std::to_string(getpid());
  {
    // The report is written to "<pid>.part" first and renamed to "<pid>.txt" only after a
    // successful flush, so a reader polling for .txt never sees half a report. The exit code is 2
    // without a folder and 1 when the write or rename fails.
    std::ofstream out(path + ".part");
    out << report;
    if (!out.flush()) return 1;
  }
  return std::rename((path + ".part").c_str(), (path + ".txt").c_str()) == 0 ? 0 : 1;
}
