/*
 * Writes a shell script named systemctl into a directory and reads back what it records; tests
 * steer it only through files there. Each setter replaces its file through a rename, so a script
 * running meanwhile reads the old queue or the new one, never half of one. The script appends each
 * call to calls and each hanging process to hung, which Calls and HungPids read back, and the
 * destructor kills those processes before removing the directory. ProcessRuns and ProcessReaped
 * tell a running process from a zombie and from one gone.
 */
#include "platform/testing/fake_systemctl.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>

namespace hya::platform::testing {

namespace fs = std::filesystem;

namespace {

// $1..: the arguments; the unit is the last one. An answer file holds one
// state a line: the first is taken, and dropped unless it is the last.
constexpr const char* kScript = R"sh(
echo "$*" >> "$d/calls"
answer() {
  [ -s "$1" ] || return 0
  head -n 1 "$1"
  if [ "$(wc -l < "$1")" -gt 1 ]; then tail -n +2 "$1" > "$1.tmp" && mv "$1.tmp" "$1"; fi
}
hang() {
  echo $$ >> "$d/hung"
  sleep 300 &
  echo $! >> "$d/hung"
  wait
  exit 1
}
for unit; do :; done
case "$1" in
  is-system-running) echo running; exit 0 ;;
  show)
    if [ "$3" = Version ]; then
      a=$(answer "$d/probe")
      case "$a" in fail) exit 1 ;; hang) hang ;; esac
      echo Version=252
      exit 0
    fi
    a=$(answer "$d/states-$unit")
    case "${a:-not-found}" in
      fail) exit 1 ;;
      hang) hang ;;
      not-found) printf 'Id=%s\nLoadState=not-found\nActiveState=inactive\n' "$unit" ;;
      *) printf 'ActiveState=%s\nId=%s\nLoadState=loaded\n' "$a" "$unit" ;;
    esac
    exit 0 ;;
  start)
    [ -f "$d/onstart-$unit" ] && cp "$d/onstart-$unit" "$d/states-$unit"
    exit 0 ;;
esac
exit 0
)sh";

}  // namespace

FakeSystemctl::FakeSystemctl(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // The script begins by setting d to the directory, under which every file it reads or writes
  // lies.
  std::ofstream(dir_ / "systemctl") << "#!/bin/sh\nd='" << dir_.string() << "'\n" << kScript;
  // owner_all gives the owner execute permission, so a PATH lookup can run the script.
  fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
}

FakeSystemctl::~FakeSystemctl() {
  // Both the script and its sleep child of each hang are killed, so neither outlives the test.
  for (pid_t pid : HungPids()) kill(pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeSystemctl::WriteLines(const std::string& file, const std::vector<std::string>& lines) const {
  std::ofstream out(dir_ / (file + ".new"));
  for (const auto& l : lines) out << l << "\n";
  out.close();
  // Written to file.new and renamed over file, so the script never reads a half-written queue.
  fs::rename(dir_ / (file + ".new"), dir_ / file);
}

void FakeSystemctl::SetStates(const std::string& unit, const std::vector<std::string>& states) {
  WriteLines("states-" + unit, states);
}

void FakeSystemctl::OnStart(const std::string& unit, const std::vector<std::string>& states) {
  WriteLines("onstart-" + unit, states);
}

void FakeSystemctl::SetProbe(const std::vector<std::string>& answers) { WriteLines("probe", answers); }

std::vector<std::string> FakeSystemctl::Calls() const {
  std::ifstream in(dir_ / "calls");
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<pid_t> FakeSystemctl::HungPids() const {
  std::ifstream in(dir_ / "hung");
  std::vector<pid_t> pids;
  // Reading stops at the first token that is not a number; nonpositive values are dropped, since
  // kill takes them as groups.
  for (long pid; in >> pid;)
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool ProcessRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in stat is parenthesised and may hold spaces or ')', so the state letter is found two
  // characters after the last ')'; "12 (a b) S ..." gives 'S'. A missing file leaves stat empty
  // and gives false.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Signal 0 only checks for the process; ESRCH means none exists, not even a zombie, while EPERM
// counts as present.
bool ProcessReaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace hya::platform::testing
