// The windowed tray program on a private X display: Xvfb, trayer as the tray
// host, a private session bus with dunst as the notification server, the
// notifier service, and the tray driven by real clicks and by its probe.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "apps/notifier/test/notifier_fixture.hpp"
#include "platform/registry.hpp"

namespace hya::notifier::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `command -v` exits with 0 only when the shell can find the program; its output is discarded.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The English module with every string replaced by its number (and the
// conversions its format takes) and every label by its key; the encyclopedia
// address stays a web address.
std::string NumberedModule() {
  // Each key=text line is rewritten; blank lines, # comments and lines with no '=' are dropped.
  // For a numeric key other than 216, the text becomes the key followed by each printf conversion
  // in it, so 131=Found %s in %ld files becomes 131=131 %s %ld. A key that does not start with a
  // digit gets its own key as its text.
  std::ifstream in(HYA_ENGLISH_MODULE);
  std::ostringstream out;
  const std::regex conversion("%[-+ #0]*[0-9]*(\\.[0-9]+)?(ll|l|h)?[sdiuxX]");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), text = line.substr(eq + 1);
    std::string numbered = key;
    if (key != "216" && std::isdigit(static_cast<unsigned char>(key[0]))) {
      for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it)
        numbered += " " + it->str();
    } else if (key == "216") {
      numbered = text;
    }
    out << key << "=" << numbered << "\n";
  }
  return out.str();
}

std::string RunCommand(const std::string& command) {
  std::string out;
  // Reads the command's standard output until end of file; when popen fails, the result is simply
  // empty.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

// One probe request and its answer (bounded by a receive time-out).
Json Probe(const std::string& path, const std::string& request) {
  // Connects to the tray's probe socket, sends the request as one line and reads the answer byte
  // by byte up to the first newline. If the connection fails, the send is short or the 10 s
  // receive timeout expires, the result stays null or holds whatever was read.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Json reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string answer;
      char c;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
      reply = ParseJson(answer);
    }
  }
  close(fd);
  return reply;
}

// Looks up the element of the dump's "windows" array whose "id" matches; null when there is no
// such window, including when the array itself is missing.
const cJSON* WindowOf(const cJSON* dump, int id) {
  const cJSON* w;
  cJSON_ArrayForEach(w, cJSON_GetObjectItem(dump, "windows")) if (JsonInt(w, "id") == id) return w;
  return nullptr;
}

// A null window gives null, so lookups such as ControlOf(WindowOf(d, 205), 1016) can be chained
// while the window does not exist yet.
const cJSON* ControlOf(const cJSON* window, int id) {
  const cJSON* c;
  if (window) cJSON_ArrayForEach(c, cJSON_GetObjectItem(window, "controls")) if (JsonInt(c, "id") == id) return c;
  return nullptr;
}

// The cells of a list control's rows.
std::vector<std::vector<std::string>> RowsOf(const cJSON* control) {
  std::vector<std::vector<std::string>> rows;
  const cJSON* row;
  cJSON_ArrayForEach(row, cJSON_GetObjectItem(cJSON_GetObjectItem(control, "list"), "rows")) {
    std::vector<std::string> cells;
    const cJSON* cell;
    // Every cell is taken as a string value.
    cJSON_ArrayForEach(cell, cJSON_GetObjectItem(row, "cells")) cells.push_back(cell->valuestring);
    rows.push_back(cells);
  }
  return rows;
}

// The infected resource is the malware name plus .com under a fixed downloads folder, so
// AmEvent("EICAR", t) names EICAR.com.
std::string AmEvent(const std::string& malware, std::int64_t time) {
  return R"({"type":"AntiMalware","data":{"malware":")" + malware +
         R"(","infected_resource":"/home/u/Downloads/)" + malware + R"(.com","scanType":1,"time":)" +
         std::to_string(time) + "}}";
}

class NotifierGui : public NotifierFixture {
 protected:
  void SetUp() override {
    // A missing tool skips the test before the fixture's SetUp runs, which leaves Root() empty;
    // TearDown relies on that.
    for (const char* tool : {"Xvfb", "trayer", "dbus-daemon", "dunst", "dunstctl", "xwininfo", "xdotool", "import"})
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    program_ = HYA_PROBED_NOTIFIER;  // the program's test build, which has the probe
    NotifierFixture::SetUp();
    auto env = Environment();
    x_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, env);
    // Xvfb -displayfd 1 prints the display number it chose on standard output: a line of 1 becomes
    // the display ":1".
    int line = x_->WaitForLine(true, "", 20s);
    ASSERT_GE(line, 0) << "Xvfb gave no display";
    display_ = ":" + x_->out()[line].text;
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env);
    // dbus-daemon prints its address on standard output; the first line that starts with unix: is
    // the bus address.
    line = bus_->WaitForLine(true, "unix:", 10s);
    ASSERT_GE(line, 0) << "no session bus";
    desktop_ = env;
    desktop_["DISPLAY"] = display_;
    desktop_["DBUS_SESSION_BUS_ADDRESS"] = bus_->out()[line].text;
    // The long normal-urgency timeout keeps toasts on screen long enough for a test to read them.
    std::ofstream(Root() + "/dunstrc") << "[global]\n    font = DejaVu Sans 9\n[urgency_normal]\n    timeout = 60\n";
    // trayer now and then never maps its panel on a loaded machine: it gets three tries.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      trayer_.reset();  // gone before the next one takes the tray
      trayer_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   "exec trayer --edge bottom --align right --widthtype pixel --width 120 --height 24 "
                                   ">/dev/null 2>>\"$0\"", Root() + "/trayer.log"},
          desktop_);
      // The panel counts as shown once the root window tree lists a window whose class ends in
      // "trayer".
      shown = WaitUntil([&] { return Shell("xwininfo -root -tree").find("\"trayer\")") != std::string::npos; }, 10s);
    }
    ASSERT_TRUE(shown) << "trayer never showed: " << Shell("cat " + Root() + "/trayer.log")
                       << Shell("xwininfo -root -tree");
    // dunst, likewise, now and then never takes the bus: three tries.
    bool serving = false;
    for (int attempt = 0; attempt < 3 && !serving; ++attempt) {
      dunst_.reset();  // gone before the next one asks for the bus name
      dunst_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c", "exec dunst -config \"$0\" 2>>\"$0.log\"", Root() + "/dunstrc"},
          desktop_);
      // dunstctl answers false to is-paused only once a running dunst serves it on this bus.
      serving = WaitUntil([&] { return Shell("dunstctl is-paused").find("false") != std::string::npos; }, 10s);
    }
    ASSERT_TRUE(serving) << "dunst never took the bus: " << Shell("cat " + Root() + "/dunstrc.log");
    fs::create_directories(Root() + "/numbered/en-US");
    // The tray reads its strings from this numbered module, through HYA_NOTIFIER_RESOURCES, so the
    // tests compare numbers instead of English text.
    std::ofstream(Root() + "/numbered/en-US/notifier.mui") << NumberedModule();
    // Screenshots go into a folder named after the current test.
    shots_ = std::string(HYA_TEST_OUTPUT) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(shots_);
  }

  void TearDown() override {
    // The desktop clients are stopped before the bus and the display they use.
    trayer_.reset();
    dunst_.reset();
    bus_.reset();
    x_.reset();
    // Root() is empty when SetUp skipped the test before the fixture's own SetUp ran, and then
    // there is nothing to delete.
    if (!Root().empty()) NotifierFixture::TearDown();
  }

  // A command run in the desktop's environment: its standard output.
  std::string Shell(const std::string& command) {
    // The desktop's display and bus are passed to the command as shell variable assignments; its
    // standard error is discarded.
    std::string prefix = "DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS='" + desktop_["DBUS_SESSION_BUS_ADDRESS"] + "' ";
    return RunCommand(prefix + command + " 2>/dev/null");
  }

  static bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks the predicate first and polls every 50 ms; true as soon as it holds, false once the
    // deadline has passed.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  Tray StartWindowedTray() {
    // These override the fixture's headless setting, show the tray on this display and bus, and
    // put Root()/bin first on PATH, so a test's own xdg-open script is found before the system
    // one.
    std::map<std::string, std::string> extra = {{"HYA_NOTIFIER_HEADLESS", "0"},
      {"LSAN_OPTIONS", "suppressions=" HYA_LSAN_SUPPRESSIONS},  // the desktop stack's own leaks
                                                {"DISPLAY", display_},
                                                {"DBUS_SESSION_BUS_ADDRESS", desktop_["DBUS_SESSION_BUS_ADDRESS"]},
                                                {"HYA_NOTIFIER_PROBE", ProbePath()},
                                                {"HYA_NOTIFIER_RESOURCES", Root() + "/numbered"},
                                                {"PATH", Root() + "/bin:" + desktop_["PATH"]}};
    Tray tray = StartTray("gui", true, extra);
    // The probe socket answering a dump is taken as the sign that the tray's windows exist.
    EXPECT_TRUE(WaitUntil([&] { return Probe(ProbePath(), R"({"cmd":"dump"})") != nullptr; })) << tray.Log();
    return tray;
  }

  std::string ProbePath() const { return Root() + "/probe.sock"; }
  Json Dump() { return Probe(ProbePath(), R"({"cmd":"dump"})"); }
  // Waits until pred holds for a dump; the last dump.
  Json WaitForDump(const std::function<bool(const cJSON*)>& pred) {
    Json dump;
    // Returns the last dump even when the wait times out, so callers must still check what it
    // holds; it may be null.
    WaitUntil([&] {
      dump = Dump();
      return dump && pred(dump.get());
    });
    return dump;
  }
  void Screenshot(const std::string& name) { Shell("import -window root '" + shots_ + "/" + name + ".png'"); }

  std::optional<std::uint32_t> Setting() {
    // The registry library is pointed at the test registry only for this read, just as in the
    // fixture's SetUp.
    setenv("HYA_REGISTRY_DIR", (Root() + "/registry").c_str(), 1);
    auto key = platform::registry::Key::Open(platform::registry::Root::CurrentUser,
                                             "Software\\Quillon\\Halyard Notifier");
    std::optional<std::uint32_t> value;
    // Empty when the key or the Notification value does not exist yet.
    if (key)
      if (auto v = key->GetDword("Notification")) value = *v;
    unsetenv("HYA_REGISTRY_DIR");
    return value;
  }

  std::string display_;
  std::map<std::string, std::string> desktop_;
  std::string shots_;
  std::unique_ptr<ChildProcess> x_, bus_, dunst_, trayer_;
};

// The tray icon's window inside trayer's panel: "+x+y wxh" on the root, or "".
struct IconSpot {
  int x = -1, y = -1, width = 0, height = 0;
};
// Parses `xwininfo -root -tree`, where each child line is indented more than its parent. Once the
// trayer panel line is seen, lines indented deeper belong to the panel; the first line at the same
// or a lower indent ends that part of the tree.
IconSpot EmbeddedIcon(const std::string& tree) {
  std::istringstream lines(tree);
  std::string line;
  std::size_t panel_indent = std::string::npos;
  // Matches the relative geometry and the absolute position: 24x24+0+0  +1000+744 gives width 24,
  // height 24, x 1000, y 744.
  const std::regex geometry("([0-9]+)x([0-9]+)\\+-?[0-9]+\\+-?[0-9]+ +\\+(-?[0-9]+)\\+(-?[0-9]+)");
  while (std::getline(lines, line)) {
    std::size_t indent = line.find_first_not_of(' ');
    if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
      panel_indent = indent;
      continue;
    }
    if (panel_indent == std::string::npos) continue;
    if (indent <= panel_indent) panel_indent = std::string::npos;
    std::smatch m;
    if (panel_indent != std::string::npos && line.find("Quillon.Halyard.Notifier") != std::string::npos &&
        std::regex_search(line, m, geometry))
      return {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
  }
  // x stays -1 when the icon is not found, which is what callers wait on.
  return {};
}

TEST_F(NotifierGui, FirstStartEmbedsTheIconShowsTheBalloonOnceAndAClickOpensTheMainDialog) {
  Program service = StartService();
  // No Notification value exists before the first tray starts.
  ASSERT_FALSE(Setting());
  Tray tray = StartWindowedTray();

  // First start: the missing setting is written as 3, then the balloon marks it.
  EXPECT_TRUE(tray.WaitForTrace("Faile to Read key Software\\Quillon\\Halyard Notifier=>Notification")) << tray.Log();
  // The value is printed in hex when the wait fails.
  EXPECT_TRUE(WaitUntil([&] { return Setting() == 0x80000003u; })) << std::hex << Setting().value_or(0);
  Json dump = WaitForDump([](const cJSON* d) { return cJSON_GetArraySize(cJSON_GetObjectItem(d, "notifications")) > 0; });
  ASSERT_TRUE(dump);
  // The first notification in the dump is the balloon.
  const cJSON* balloon = cJSON_GetArrayItem(cJSON_GetObjectItem(dump.get(), "notifications"), 0);
  EXPECT_EQ(JsonString(balloon, "title"), "129");
  EXPECT_EQ(JsonString(balloon, "body"), "130");
  EXPECT_TRUE(JsonTrue(balloon, "shown"));

  // dunst got it, once, from the program's application name.
  Shell("dunstctl close-all");
  std::string history;
  EXPECT_TRUE(WaitUntil([&] { return (history = Shell("dunstctl history")).find("\"130\"") != std::string::npos; }))
      << history;
  std::size_t count = 0;
  // Counts every quoted "129" in the history, each search starting one character past the last
  // hit; the title must appear exactly once.
  for (std::size_t at = history.find("\"129\""); at != std::string::npos; at = history.find("\"129\"", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << history;
  EXPECT_NE(history.find("Quillon.Halyard.Notifier"), std::string::npos) << history;

  // The icon sits in trayer; a real click on it opens the main dialog.
  IconSpot icon;
  EXPECT_TRUE(WaitUntil([&] { return (icon = EmbeddedIcon(Shell("xwininfo -root -tree"))).x >= 0; }))
      << Shell("xwininfo -root -tree");
  ASSERT_GE(icon.x, 0);
  EXPECT_EQ(Shell("xwininfo -name dialog.129").find("IsViewable"), std::string::npos);  // hidden until the click
  Screenshot("1-icon");
  // Clicks the icon's centre: an icon at x 1000 with width 24 is clicked at x 1012.
  Shell("xdotool mousemove " + std::to_string(icon.x + icon.width / 2) + " " + std::to_string(icon.y + icon.height / 2) +
        " click 1");
  EXPECT_TRUE(WaitUntil([&] { return Shell("xwininfo -name dialog.129").find("IsViewable") != std::string::npos; }));
  dump = WaitForDump([](const cJSON* d) { return JsonTrue(WindowOf(d, 129), "shown"); });
  const cJSON* main = WindowOf(dump.get(), 129);
  ASSERT_TRUE(main);
  EXPECT_TRUE(JsonTrue(cJSON_GetObjectItem(dump.get(), "tray"), "installed"));
  EXPECT_TRUE(JsonTrue(ControlOf(main, 1004), "checked"));
  EXPECT_TRUE(JsonTrue(ControlOf(main, 1003), "checked"));
  Screenshot("2-main-dialog");

  // A second start in the session ends with 0, and the first shows the balloon again.
  std::map<std::string, std::string> same_session = {{"HYA_NOTIFIER_HEADLESS", "0"},
      {"LSAN_OPTIONS", "suppressions=" HYA_LSAN_SUPPRESSIONS},  // the desktop stack's own leaks
                                                     {"DISPLAY", display_},
                                                     {"DBUS_SESSION_BUS_ADDRESS", desktop_["DBUS_SESSION_BUS_ADDRESS"]},
                                                     {"HYA_NOTIFIER_RESOURCES", Root() + "/numbered"}};
  // Same session "gui" and no wait for a connection, since this second tray is expected to end on
  // its own.
  Tray second = StartTray("gui", false, same_session);
  EXPECT_EQ(second.process->Finish(20s), 0) << second.Log();
  EXPECT_TRUE(WaitUntil([&] {
    Shell("dunstctl close-all");
    history = Shell("dunstctl history");
    count = 0;
    // The count is rebuilt on every poll, until the balloon's title has appeared twice in the
    // history.
    for (std::size_t at = history.find("\"129\""); at != std::string::npos; at = history.find("\"129\"", at + 1)) ++count;
    return count == 2;
  })) << history;
}

TEST_F(NotifierGui, AnAntiMalwareToastOpensThePopupAndTheFullDialogSortsByTime) {
  Program service = StartService();
  // The browser the encyclopedia opens in: it writes down its address.
  fs::create_directories(Root() + "/bin");
  // A stub browser that appends its first argument to Root()/opened; the windowed tray finds it
  // first on PATH.
  std::ofstream(Root() + "/bin/xdg-open") << "#!/bin/sh\necho \"$1\" >> \"" << Root() << "/opened\"\n";
  fs::permissions(Root() + "/bin/xdg-open", fs::perms::owner_all);
  Tray tray = StartWindowedTray();
  ASSERT_TRUE(SendAsAgent({AmEvent("EICAR", 1700000100)}));

  Json dump = WaitForDump([](const cJSON* d) { return cJSON_GetArraySize(cJSON_GetObjectItem(d, "notifications")) > 1; });
  ASSERT_TRUE(dump) << tray.Log();
  // Index 1, since index 0 holds the first-start balloon.
  const cJSON* toast = cJSON_GetArrayItem(cJSON_GetObjectItem(dump.get(), "notifications"), 1);
  EXPECT_EQ(JsonString(toast, "title"), "131");
  // The numbered module turns each formatted string into its number plus the arguments: a string
  // 231 with one %s, given EICAR, reads "231 EICAR".
  EXPECT_EQ(JsonString(toast, "body"), "231 EICAR\n232 EICAR.com");
  EXPECT_EQ(fs::path(JsonString(toast, "image")).filename(), "ToastMalwareEvent.png");
  EXPECT_TRUE(fs::exists(JsonString(toast, "image")));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(toast, "actions")), 1);
  EXPECT_TRUE(JsonTrue(toast, "shown"));
  Screenshot("1-toast");

  // Its action opens the popup: one tab, on top, at the work area's bottom-right.
  ASSERT_TRUE(JsonTrue(Probe(ProbePath(), R"({"cmd":"notification","what":"action"})").get(), "ok"));
  dump = WaitForDump([](const cJSON* d) { return JsonTrue(WindowOf(d, 205), "shown"); });
  const cJSON* popup = WindowOf(dump.get(), 205);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(JsonTrue(popup, "topmost"));
  const cJSON* tabs = cJSON_GetObjectItem(ControlOf(popup, 1019), "tabs");
  ASSERT_EQ(cJSON_GetArraySize(tabs), 1);
  EXPECT_EQ(JsonString(cJSON_GetArrayItem(tabs, 0), "label"), "200");
  const cJSON* rect = cJSON_GetObjectItem(popup, "rect");
  const cJSON* area = cJSON_GetObjectItem(cJSON_GetObjectItem(dump.get(), "workArea"), "rect");
  // The popup's right edge must lie within 16 pixels of the work area's, and its bottom within 40.
  EXPECT_NEAR(JsonInt(rect, "x") + JsonInt(rect, "width"), JsonInt(area, "x") + JsonInt(area, "width"), 16);
  EXPECT_NEAR(JsonInt(rect, "y") + JsonInt(rect, "height"), JsonInt(area, "y") + JsonInt(area, "height"), 40);
  EXPECT_EQ(RowsOf(ControlOf(popup, 1016)).size(), 1u);
  Screenshot("2-popup");

  // The full dialog: both tabs, newest first; time sorts one way, then the other.
  ASSERT_TRUE(SendAsAgent({AmEvent("ALPHA", 1700000300), AmEvent("BETA", 1700000200)}));
  // Three am lines: the first EICAR event plus ALPHA and BETA.
  ASSERT_TRUE(WaitFor(tray.pid(), [](const std::vector<Json>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const Json& l) { return JsonString(l.get(), "event") == "am"; }) == 3;
  }));
  Probe(ProbePath(), R"({"cmd":"command","id":1007,"window":129})");
  dump = WaitForDump([](const cJSON* d) { return JsonTrue(WindowOf(d, 205), "modal"); });
  const cJSON* full = WindowOf(dump.get(), 205);
  ASSERT_TRUE(full);
  tabs = cJSON_GetObjectItem(ControlOf(full, 1019), "tabs");
  ASSERT_EQ(cJSON_GetArraySize(tabs), 2);
  EXPECT_EQ(JsonString(cJSON_GetArrayItem(tabs, 1), "label"), "201");
  auto names = [](const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at(1));
    return out;
  };
  EXPECT_EQ(names(RowsOf(ControlOf(full, 1016))), (std::vector<std::string>{"BETA", "ALPHA", "EICAR"}));
  std::vector<std::vector<std::string>> orders;
  for (int click = 0; click < 2; ++click) {
    Probe(ProbePath(), R"({"cmd":"column","control":1016,"column":0,"window":205})");
    dump = WaitForDump([&](const cJSON* d) {
      const cJSON* list = cJSON_GetObjectItem(ControlOf(WindowOf(d, 205), 1016), "list");
      // Each click on column 0 flips the sort order: the first waits for ascending, the second for
      // descending.
      return JsonInt(list, "sortColumn", -1) == 0 && JsonTrue(list, "sortAscending") == (click == 0);
    });
    orders.push_back(names(RowsOf(ControlOf(WindowOf(dump.get(), 205), 1016))));
  }
  // Ascending by time: EICAR at 1700000100, BETA at 1700000200, ALPHA at 1700000300.
  EXPECT_EQ(orders[0], (std::vector<std::string>{"EICAR", "BETA", "ALPHA"}));
  EXPECT_EQ(orders[1], (std::vector<std::string>(orders[0].rbegin(), orders[0].rend())));
  Screenshot("3-full-dialog");

  // A double click opens the encyclopedia's page of the row's detection.
  Probe(ProbePath(), R"({"cmd":"list-dclick","control":1016,"row":0,"window":205})");
  std::string opened;
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream in(Root() + "/opened");
    std::getline(in, opened);
    return !opened.empty();
  }));
  EXPECT_EQ(opened, "https://www.quillon.example/encyclopedia?name=ALPHA");

  // The other tab shows the web-reputation columns.
  Probe(ProbePath(), R"({"cmd":"tab","index":1,"window":205})");
  // Switching tabs is complete once the list has three columns.
  dump = WaitForDump([](const cJSON* d) {
    return cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(ControlOf(WindowOf(d, 205), 1016), "list"),
                                                  "columns")) == 3;
  });
  EXPECT_EQ(JsonString(ControlOf(WindowOf(dump.get(), 205), 1008), "label"), "133");
  Probe(ProbePath(), R"({"cmd":"close","window":205})");
  // The window has to leave the dump entirely once it is closed.
  EXPECT_TRUE(WaitForDump([](const cJSON* d) { return WindowOf(d, 205) == nullptr; }));
}

TEST_F(NotifierGui, WithoutANotificationDaemonToastsAreTracedAndEventsStayListed) {
  Program service = StartService();
  std::map<std::string, std::string> no_daemon = {{"HYA_NOTIFIER_HEADLESS", "0"},
      {"LSAN_OPTIONS", "suppressions=" HYA_LSAN_SUPPRESSIONS},  // the desktop stack's own leaks
                                                  {"DISPLAY", display_},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Root() + "/no-bus"},
                                                  {"HYA_NOTIFIER_PROBE", ProbePath()},
                                                  {"HYA_NOTIFIER_RESOURCES", Root() + "/numbered"}};
  Tray tray = StartTray("gui", true, no_daemon);
  ASSERT_TRUE(WaitUntil([&] { return Probe(ProbePath(), R"({"cmd":"dump"})") != nullptr; })) << tray.Log();
  ASSERT_TRUE(SendAsAgent({AmEvent("EICAR", 1700000100)}));
  // The tray still handles the event and traces it as not shown.
  EXPECT_TRUE(tray.WaitForTrace("shown=0")) << tray.Log();
  // The predicate ignores the lines it is given and rereads the view log through Events.
  EXPECT_TRUE(WaitFor(tray.pid(), [&](const std::vector<Json>&) { return Events(tray.pid(), "am").size() == 1; }));
  kill(tray.pid(), SIGTERM);
  // A SIGTERM exit must still give status 0.
  EXPECT_EQ(tray.process->Finish(20s), 0) << tray.Log();
}

TEST_F(NotifierGui, MenuTogglesWriteTheSettingAndBothExitsEndWithZero) {
  Program service = StartService();
  struct Case {
    const char* name;
    std::function<void(Tray&)> exit;
  };
  const Case cases[] = {
      {"menu exit", [&](Tray&) { Probe(ProbePath(), R"({"cmd":"command","id":32780})"); }},
      {"SIGTERM", [](Tray& tray) { kill(tray.pid(), SIGTERM); }},
  };
  // Both cases run in the same session, one after the other; each tray has exited before the next
  // one starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray = StartWindowedTray();
    // Waits until the tray has written the setting with its 0x80000000 bit set.
    ASSERT_TRUE(WaitUntil([&] { return Setting() && (*Setting() & 0x80000000u); }));
    const std::uint32_t before = *Setting();
    Probe(ProbePath(), R"({"cmd":"command","id":32782})");
    // Command 32782 flips bit 0: a setting of 0x80000003 becomes 0x80000002.
    EXPECT_TRUE(WaitUntil([&] { return Setting() == (before ^ 1u); }));
    Probe(ProbePath(), R"({"cmd":"command","id":32783})");
    // Command 32783 then flips bit 1 as well, giving 0x80000000 in the same example.
    EXPECT_TRUE(WaitUntil([&] { return Setting() == (before ^ 3u); }));
    Json menu = Probe(ProbePath(), R"({"cmd":"tray","button":"right"})");
    const cJSON* item;
    // The right-click menu's check marks must follow the new bits: 32782 shows bit 0 of before ^ 1
    // and 32783 shows bit 1 of before ^ 2.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(menu.get(), "menu")) {
      if (JsonInt(item, "id") == 32782) {
        EXPECT_EQ(JsonTrue(item, "checked"), ((before ^ 1u) & 1u) != 0);
      }
      if (JsonInt(item, "id") == 32783) {
        EXPECT_EQ(JsonTrue(item, "checked"), ((before ^ 2u) & 2u) != 0);
      }
    }
    Json dump = Dump();
    // The main dialog's control 1004 mirrors the same bit 0.
    EXPECT_EQ(JsonTrue(ControlOf(WindowOf(dump.get(), 129), 1004), "checked"), ((before ^ 1u) & 1u) != 0);
    c.exit(tray);
    EXPECT_EQ(tray.process->Finish(15s), 0) << tray.Log();
  }
}

}  // namespace
}  // namespace hya::notifier::testing
