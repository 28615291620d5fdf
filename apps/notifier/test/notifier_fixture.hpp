// The notifier as its users meet it: `notifier -dbgsvc` (every trace on its
// standard error), headless tray programs in sessions of their own, each
// writing its view log, and agents that send through lherald from lua5.2.
// Everything lives in one temporary folder and ends with the fixture.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/notifier/common/json.hpp"
#include "platform/testing/child_process.hpp"

namespace hya::notifier::testing {

using platform::testing::ChildProcess;

// The build's program folder.
std::string BinDir();

class NotifierFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program every Start... runs: the build's `notifier` unless a test sets another.
  std::string program_ = BinDir() + "/notifier";

  std::string Root() const { return root_; }
  std::string PipeDir() const { return root_ + "/pipes"; }
  std::string AppData() const { return root_ + "/appdata"; }
  // The environment every program of the test gets.
  std::map<std::string, std::string> Environment() const { return env_; }

  // A notifier process; its standard error (the traces) goes to a file, so
  // that a test that does not read it never holds the program up.
  struct Program {
    std::unique_ptr<ChildProcess> process;
    std::string log;
    std::string session;
    pid_t pid() const { return process->pid(); }
    std::string Log() const;
    // Waits until the log holds text (bounded); false when it never came.
    bool WaitForTrace(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  };
  using Tray = Program;

  // Starts `notifier` with args; with wait_running, waits until the service accepts trays.
  Program StartNotifier(const std::vector<std::string>& args, std::map<std::string, std::string> env);
  // Starts `notifier -dbgsvc` and waits until it accepts tray programs.
  Program StartService();
  // Starts a headless tray in session (its own runtime folder) and, unless
  // told not to, waits until it is connected.
  Tray StartTray(const std::string& session, bool wait_connected = true,
                 std::map<std::string, std::string> extra_env = {});

  // The view-log lines of a tray process, parsed.
  std::vector<Json> ViewLog(pid_t pid) const;
  // The lines of one event kind ("wrs", "am", ...).
  std::vector<Json> Events(pid_t pid, std::string_view event) const;
  // Waits until pred holds for the tray's log (bounded).
  bool WaitFor(pid_t pid, const std::function<bool(const std::vector<Json>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Waits for a "wrs" line with this url.
  bool WaitForUrl(pid_t pid, const std::string& url,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Runs a lua5.2 script with lherald loaded as `lherald`, the agent pipe as
  // `pipe` and `say` printing its values joined by "|"; its exit status.
  int RunLua(const std::string& body, std::string* output = nullptr);
  std::unique_ptr<ChildProcess> StartLua(const std::string& body);
  // Sends these texts as one agent connection; true when every send gave 0.
  bool SendAsAgent(const std::vector<std::string>& messages);

  // A web-reputation notification naming url.
  static std::string WebEvent(const std::string& url, std::size_t padding = 0);

 private:
  std::string root_;
  std::map<std::string, std::string> env_;
  int scripts_ = 0;
  int programs_ = 0;
};

}  // namespace hya::notifier::testing
