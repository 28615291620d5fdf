/*
 * Checks where the disk log is placed, the order and format of its records, its fallback to
 * standard error, module tracing and agent event lines. The tests share the process's one disk
 * log, so the first test expects that no earlier test in the process has opened it.
 */
#include "core/log.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dom.hpp"

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A per-process folder under the temp directory, removed with everything in it when the test ends.
struct Work {
  fs::path dir = fs::temp_directory_path() / ("log_test-" + std::to_string(getpid()));
  ~Work() { fs::remove_all(dir); }
};

TEST(DiskLog, EarlierRecordsWaitForTheWorkFolderAndKeepTheirOrder) {
  Work work;
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  DiskLogWrite("Info", "first");
  dom->SetWx("app.name", wxString("hy_test"));
  DiskLogWrite("Warning", "second");
  // The name alone does not open the log, because the work folder is still unknown.
  EXPECT_EQ(DiskLogPath(), "");
  dom->SetWx("app.path.work", wxString(work.dir.string()));
  // Setting the work folder, the second of the two keys, opens the log and writes the two waiting
  // records in order.
  EXPECT_EQ(DiskLogPath(), (work.dir / "diag" / "hy_test.log").string());
  // Routes the toolkit's own logging to the disk log for one record, then restores the previous
  // target and deletes this one.
  wxLog* previous = wxLog::SetActiveTarget(new CLog2Disk);
  wxLogError("third %d", 3);
  delete wxLog::SetActiveTarget(previous);
  std::string text = ReadFile(work.dir / "diag" / "hy_test.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Info: first\n"
                                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Warning: second\n"
                                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Error: third 3\n")))
      << text;
}

TEST(DiskLog, RecordsGoToStandardErrorWhenTheProcessEndsFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no log opened by an earlier test
  // std::exit runs static destructors, so the never-opened log writes its waiting record to
  // standard error, which EXPECT_EXIT matches.
  EXPECT_EXIT(
      {
        DiskLogWrite("Warning", "never placed");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Warning: never placed");
}

TEST(Trace, ModulesNamedByEitherListInAnyCase) {
  Work work;
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  struct Case {
    const char *trace, *trace_plus, *module;
    bool on;
  };
  // Names match whole and in any case after trimming: "Appl2" does not turn on "Appl", and
  // "hya.Heartbeat, Cmd" turns on "CMD".
  const Case cases[] = {
      {"Appl,Srvc", "", "srvc", true}, {"Appl", "hya.Heartbeat, Cmd", "CMD", true}, {"", "*", "lherald", true},
      {"Appl", "Srvc", "Cmd", false},  {"", "", "Appl", false},                      {"Appl2", "", "Appl", false},
  };
  for (const auto& c : cases) {
    dom->SetWx("app.trace", wxString(c.trace));
    dom->SetWx("app.trace+", wxString(c.trace_plus));
    EXPECT_EQ(LogTraceIsEnabled(c.module), c.on) << c.trace << " / " << c.trace_plus << " / " << c.module;
  }
  dom->SetWx("app.name", wxString("hy_trace"));
  dom->SetWx("app.path.work", wxString(work.dir.string()));
  // With the name and folder set, the log is open; app.trace+ is still empty from the last case,
  // so only Srvc is traced.
  dom->SetWx("app.trace", wxString("Srvc"));
  LogTrace("Srvc", __FILE__, __LINE__, __func__, "traced");
  LogTrace("Appl", __FILE__, __LINE__, __func__, "not traced");
  std::string text = ReadFile(work.dir / "diag" / "hy_trace.log");
  EXPECT_NE(text.find("Trace(Srvc): traced\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not traced"), std::string::npos) << text;
}

TEST(AgentEvents, AreJsonLinesInTheDiagFolder) {
  Work work;
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  CAgentEvent event;
  event.SetEventCode(4001);
  event.SetSeverity(CAgentEvent::ToSeverity(wxLOG_Warning));
  event.SetTime(1700000000);
  event.SetJTime(1700000000123);
  event.SetData(wxString::FromUTF8("quote \" back \\ line\n\x01"));
  EXPECT_FALSE(dom->AgentEventWrite(event));  // no work folder yet
  dom->SetWx("app.path.work", wxString(work.dir.string()));
  EXPECT_TRUE(dom->AgentEventWrite(event));
  EXPECT_TRUE(dom->AgentEventWrite(event));
  std::string line =
      "{\"code\":4001,\"severity\":2,\"time\":1700000000,\"jtime\":1700000000123,\"data\":\"quote \\\" back \\\\ "
      "line\\n\\u0001\"}\n";
  EXPECT_EQ(ReadFile(work.dir / "diag" / "events.jsonl"), line + line);
}

}  // namespace
}  // namespace HyaCore
