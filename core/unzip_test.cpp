/*
 * Tests Unzip and IsSafeEntryName against archives that the external zip tool builds at run time
 * in a temporary folder per process. Each test writes source files with Write, packs them with
 * Zip, then calls Unzip with Record as the callback, which logs every offered entry and its target
 * into a Seen and answers from its map. Results are checked by reading files back, comparing
 * folder listings and file modes, and by feeding truncated, flipped or hand-patched archive bytes.
 * The tests need a zip command on the PATH and a POSIX system.
 */
#include "core/unzip.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <wx/zipstrm.h>

// Declared so that posix_spawn can hand the test's own environment to the spawned program.
extern char** environ;

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

// Its name depends only on the process id, so two Folders alive at once share one path; each test
// makes a single one, and its destructor removes everything beneath it.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("unzip_test-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

// Parent folders are made first, so a nested path such as src/sub/deep.txt takes one call; binary
// mode keeps the bytes exactly as given.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, since the failed stream yields no
// characters.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the zip tool in dir: zip -q [flags] archive names...
void Zip(const fs::path& dir, const fs::path& archive, const std::string& names, const std::string& flags = "-r") {
  // Changing into dir makes the stored names relative to it (sub/deep.txt rather than a full
  // path). Names are left unquoted so that several can be passed space-separated. A failed ASSERT
  // here returns from Zip only, and the calling test goes on.
  std::string cmd = "cd '" + dir.string() + "' && zip -q " + flags + " '" + archive.string() + "' " + names;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Filled by Record: one pair per callback call, in the order Unzip offers them.
struct Seen {
  std::vector<std::pair<std::string, std::string>> entries;  // name, target
  std::map<std::string, bool> answer;                        // name -> extract (default true)
};

bool Record(void* context, const wxZipEntry& entry, const wxString& target) {
  auto* seen = static_cast<Seen*>(context);
  // Taking the name in Unix form keeps the keys written with '/' so they match the answer map and
  // the expectations.
  std::string name = entry.GetName(wxPATH_UNIX).utf8_string();
  seen->entries.emplace_back(name, target.utf8_string());
  auto it = seen->answer.find(name);
  // A name missing from answer is extracted; only an explicit false skips it.
  return it == seen->answer.end() || it->second;
}

TEST(Unzip, ExtractsWhatTheCallbackAcceptsWithTargetPaths) {
  Folder f;
  Write(f.path / "src/top.txt", "top");
  Write(f.path / "src/sub/deep.txt", "deep");
  Write(f.path / "src/skip.txt", "skip");
  Zip(f.path / "src", f.path / "a.zip", "top.txt sub skip.txt");
  fs::permissions(f.path / "src/top.txt", fs::perms::owner_exec, fs::perm_options::add);
  // Passing no flags updates the existing entry in place, so the archive holds top.txt with the
  // owner execute bit that the extracted file is expected to keep.
  Zip(f.path / "src", f.path / "a.zip", "top.txt", "");  // replaced in the archive, now executable

  Seen seen;
  seen.answer["skip.txt"] = false;
  fs::path out = f.path / "out";
  ASSERT_TRUE(Unzip(wxString((f.path / "a.zip").string()), wxString(out.string()), Record, &seen));
  // A map collapses duplicate names, so an equal size shows that no entry was offered twice.
  std::map<std::string, std::string> targets(seen.entries.begin(), seen.entries.end());
  EXPECT_EQ(targets.size(), seen.entries.size());  // once per entry
  EXPECT_EQ(targets["top.txt"], (out / "top.txt").string());
  EXPECT_EQ(targets["sub/deep.txt"], (out / "sub/deep.txt").string());
  // The zip tool's folder entry may be reported with or without a trailing slash, so either form
  // counts.
  EXPECT_TRUE(targets.count("sub") + targets.count("sub/"));  // the folder entry
  EXPECT_EQ(Read(out / "top.txt"), "top");
  EXPECT_EQ(Read(out / "sub/deep.txt"), "deep");
  EXPECT_TRUE((fs::status(out / "top.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(out / "skip.txt"));
  // No temporary file is left beside the targets.
  std::vector<std::string> names;
  // Listing only sub and top.txt shows that the skipped entry was not written and that no
  // temporary file remains.
  for (auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "top.txt"}));
}

TEST(Unzip, ReplacesARunningExecutableAndLeavesItRunning) {
  Folder f;
  fs::path out = f.path / "bin";
  fs::create_directories(out);
  // A copy of sleep runs for 30 seconds as the target; on Linux, opening a running executable for
  // writing fails, so only a rename over it succeeds.
  fs::copy_file("/bin/sleep", out / "prog");
  Write(f.path / "src/prog", "#!/bin/sh\necho new\n");
  Zip(f.path / "src", f.path / "p.zip", "prog");
  std::string path = (out / "prog").string();
  char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  Seen seen;
  bool ok = Unzip(wxString((f.path / "p.zip").string()), wxString(out.string()), Record, &seen);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so alive is true only if replacing
  // the file left the process running.
  bool alive = waitpid(pid, &status, WNOHANG) == 0;
  // Killed and reaped before the checks, so a failing expectation leaves no child behind.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(alive);
  EXPECT_EQ(Read(out / "prog"), "#!/bin/sh\necho new\n");
}

TEST(Unzip, RefusesAnArchiveWithAnEscapingNameOrASymbolicLink) {
  Folder f;
  Write(f.path / "outside", "keep");
  Write(f.path / "src/ok.txt", "ok");
  fs::create_symlink("/etc/passwd", f.path / "src/link");
  struct Case {
    const char* archive;
    const char* names;
    const char* flags;
  };
  // The -y flag stores link as a symbolic link rather than the contents of the file it points to.
  const Case cases[] = {
      {"dotdot.zip", "ok.txt ../outside", "-r"},
      {"link.zip", "ok.txt link", "-ry"},
  };
  for (const auto& c : cases) {
    Zip(f.path / "src", f.path / c.archive, c.names, c.flags);
    Seen seen;
    fs::path out = f.path / "out" / c.archive;
    fs::create_directories(out);
    EXPECT_FALSE(Unzip(wxString((f.path / c.archive).string()), wxString(out.string()), Record, &seen)) << c.archive;
    EXPECT_TRUE(seen.entries.empty()) << c.archive;
    // Both archives also hold the harmless ok.txt, so an empty folder shows that refusal covers
    // the whole archive, not just the bad entry.
    EXPECT_TRUE(fs::is_empty(out)) << c.archive;
  }
  EXPECT_EQ(Read(f.path / "outside"), "keep");
}

TEST(Unzip, EntryNamesThatStayInside) {
  // "..a/b.." is kept because only a component that is exactly ".." counts. "C:x" is refused as a
  // drive letter, and backslashes split components as '/' does.
  const std::pair<const char*, bool> cases[] = {
      {"a.txt", true},   {"a/b/c", true},   {"a/./b", true}, {"..a/b..", true}, {"", false},
      {"/etc/x", false}, {"\\x", false},    {"C:x", false},  {"..", false},     {"a/../b", false},
      {"a\\..\\b", false}, {"a/..", false},
  };
  for (auto [name, safe] : cases) EXPECT_EQ(IsSafeEntryName(name), safe) << name;
}

TEST(Unzip, ATruncatedCorruptOrMissingArchiveGivesFalse) {
  Folder f;
  std::string data;
  // Two thousand numbers below 1000 make a text long enough that byte 200 of the archive lies in
  // its compressed data.
  for (int i = 0; i < 2000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  Write(f.path / "src/a.txt", data);
  Write(f.path / "src/b.txt", "second");
  Zip(f.path / "src", f.path / "good.zip", "a.txt b.txt");
  std::string zip = Read(f.path / "good.zip");
  std::vector<std::pair<std::string, std::string>> bad;
  // Cutting 30 bytes from the end removes at least part of the end-of-central-directory record,
  // which is at least 22 bytes long.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{100}, zip.size() / 2, zip.size() - 30})
    bad.emplace_back("cut" + std::to_string(cut), zip.substr(0, cut));
  std::string flipped = zip;
  flipped[200] ^= 0x55;  // inside the first entry's compressed data
  bad.emplace_back("flipped", flipped);
  bad.emplace_back("noise", std::string(500, 'x'));
  for (auto& [name, bytes] : bad) {
    Write(f.path / (name + ".zip"), bytes);
    Seen seen;
    EXPECT_FALSE(Unzip(wxString((f.path / (name + ".zip")).string()), wxString((f.path / "out").string()), Record, &seen))
        << name;
  }
  Seen seen;
  EXPECT_FALSE(Unzip(wxString((f.path / "none.zip").string()), wxString((f.path / "out").string()), Record, &seen));
  // The good archive extracts into the same out folder afterwards, showing that the earlier
  // failures left nothing in its way.
  EXPECT_TRUE(Unzip(wxString((f.path / "good.zip").string()), wxString((f.path / "out").string()), Record, &seen));
  EXPECT_EQ(Read(f.path / "out/a.txt"), data);
}

// The files and folders under dir, as relative paths in order.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The expected modes follow from the archived ones. With umask 022, setgid 02775 loses 02000 and
// the group write bit, giving 0755, and open 0666 gives 0644. Umask 0 gives the same results,
// since group and other write are always removed. Umask 077 leaves only the owner bits: 0600 or
// 0700.
TEST(Unzip, ModesLoseWhatTheUmaskTakesAndNeverLetGroupOrOthersWrite) {
  Folder f;
  struct Entry {
    const char* name;
    mode_t archived;
  };
  const Entry entries[] = {{"open", 0666}, {"all", 0777}, {"setuid", 04755}, {"setgid", 02775}, {"plain", 0640}};
  for (const Entry& e : entries) {
    Write(f.path / "src" / e.name, e.name);
    // chmod ignores the umask, so the archived modes are exactly those listed.
    ASSERT_EQ(chmod((f.path / "src" / e.name).c_str(), e.archived), 0) << e.name;
  }
  Zip(f.path / "src", f.path / "m.zip", "open all setuid setgid plain");
  struct Case {
    mode_t umask;
    std::map<std::string, mode_t> modes;
  };
  const Case cases[] = {
      {022, {{"open", 0644}, {"all", 0755}, {"setuid", 0755}, {"setgid", 0755}, {"plain", 0640}}},
      {0, {{"open", 0644}, {"all", 0755}, {"setuid", 0755}, {"setgid", 0755}, {"plain", 0640}}},
      {077, {{"open", 0600}, {"all", 0700}, {"setuid", 0700}, {"setgid", 0700}, {"plain", 0600}}},
  };
  for (const Case& c : cases) {
    mode_t before = umask(c.umask);
    fs::path out = f.path / ("out" + std::to_string(c.umask));
    Seen seen;
    bool ok = Unzip(wxString((f.path / "m.zip").string()), wxString(out.string()), Record, &seen);
    // The umask is process-wide, so it is restored before the ASSERT that could end the test.
    umask(before);
    ASSERT_TRUE(ok) << c.umask;
    for (const auto& [name, mode] : c.modes) {
      struct stat st;
      ASSERT_EQ(stat((out / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name << " with umask 0" << std::oct << c.umask;
    }
  }
}

TEST(Unzip, AnArchiveThatFailsPartWayLeavesTheFolderAsItWas) {
  Folder f;
  Write(f.path / "src/new/first.txt", "first");
  Write(f.path / "src/a.txt", "new a");
  std::string second;
  for (int i = 0; i < 500; ++i) second += std::to_string(i * 7919 % 1000) + ",";
  Write(f.path / "src/b.txt", second);
  // The -X flag leaves extra attribute fields out of the headers, which the offset below relies on
  // to land 20 bytes into b.txt's data after its name.
  Zip(f.path / "src", f.path / "p.zip", "new/first.txt a.txt b.txt", "-X");
  // A byte of b.txt's compressed data flipped: its CRC fails once it is read.
  std::string zip = Read(f.path / "p.zip");
  std::size_t at = zip.find("b.txt");
  ASSERT_NE(at, std::string::npos);
  zip[at + 5 + 20] ^= 0x55;
  Write(f.path / "p.zip", zip);

  fs::path out = f.path / "bin";
  Write(out / "a.txt", "old a");
  Write(out / "keep/other", "other");
  const auto before = Tree(out);
  Seen seen;
  EXPECT_FALSE(Unzip(wxString((f.path / "p.zip").string()), wxString(out.string()), Record, &seen));
  ASSERT_EQ(seen.entries.size(), 3u);  // the failing one is the last to be offered
  // An unchanged tree means the folder new made for first.txt was removed again and a.txt still
  // holds its old text.
  EXPECT_EQ(Tree(out), before);
  EXPECT_EQ(Read(out / "a.txt"), "old a");
}

TEST(Unzip, EntriesOverTheSizeLimitsRefuseTheArchive) {
  Folder f;
  Write(f.path / "src/small", std::string(600, 's'));
  Write(f.path / "src/other", std::string(600, 'o'));
  Write(f.path / "src/large", std::string(1200, 'l'));
  Zip(f.path / "src", f.path / "large.zip", "small large");
  Zip(f.path / "src", f.path / "together.zip", "small other");
  // Entry limit 1000 and archive limit 1100: the 1200-byte large exceeds the first, and small and
  // other together (1200) exceed the second.
  const UnzipLimits limits{1000, 1100};
  struct Case {
    const char* archive;
    UnzipLimits limits;
    bool ok;
  };
  const Case cases[] = {
      {"large.zip", limits, false},         // one entry over the entry limit
      {"together.zip", limits, false},      // each under it, both over the archive limit
      {"together.zip", {1000, 1200}, true},  // at the limits
      {"large.zip", {}, true},              // the default limits
  };
  for (const Case& c : cases) {
    fs::path out = f.path / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    Seen seen;
    EXPECT_EQ(Unzip(wxString((f.path / c.archive).string()), wxString(out.string()), Record, &seen, c.limits), c.ok)
        << c.archive << " " << c.limits.archive_bytes;
    if (!c.ok) { EXPECT_TRUE(fs::is_empty(out)) << c.archive; }
  }

  // A package that declares a 300 MiB entry (its data is a few bytes) is refused by the default limit.
  std::string zip = Read(f.path / "large.zip");
  // 300 MiB is above the default 256 MiB entry limit, so only the declared size can cause the
  // refusal.
  const std::uint32_t declared = 300u << 20;
  int patched = 0;
  // The bound keeps the name offset of a central directory header (46) inside the string.
  for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
    // ZIP fields are little-endian, so the four bytes are assembled lowest first.
    std::uint32_t signature = static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8 |
                              static_cast<unsigned char>(zip[at + 2]) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 3])) << 24;
    // The uncompressed size and the name: at 22 and 30 in a local header, at 24 and 46 in the directory.
    bool local = signature == 0x04034b50, central = signature == 0x02014b50;
    std::size_t field = local ? 22 : 24, name = local ? 30 : 46;
    if ((!local && !central) || zip.compare(at + name, 5, "large") != 0) continue;
    for (int i = 0; i < 4; ++i) zip[at + field + i] = static_cast<char>(declared >> (8 * i));
    ++patched;
  }
  // Exactly two hits are required, one local header and one central directory entry, so the
  // declared sizes agree.
  ASSERT_EQ(patched, 2);
  Write(f.path / "declared.zip", zip);
  fs::path out = f.path / "declared";
  fs::create_directories(out);
  Seen seen;
  EXPECT_FALSE(Unzip(wxString((f.path / "declared.zip").string()), wxString(out.string()), Record, &seen));
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace HyaCore
