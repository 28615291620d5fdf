/*
 * Death tests: Abort ends by SIGABRT and Exit with its status, and the last line goes to standard
 * error with no sink, through the sink once set, and back to standard error after an empty sink.
 */
#include "async/fatal.hpp"

#include <csignal>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace hya {
namespace {

// Marks what the sink wrote, so that a line written straight to standard error instead shows.
void markedSink(std::string_view line) {
  // The sink<...> framing tells the sink's output from the fallback's plain line.
  std::string out = "sink<" + std::string(line) + ">\n";
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

TEST(Fatal, TheLastLineGoesToTheSinkOnceThenTheProcessEnds) {
  // The anchored pattern demands exactly one line, so a line written twice or to both places
  // fails.
  EXPECT_EXIT(Abort("no sink yet"), ::testing::KilledBySignal(SIGABRT), "^no sink yet\n$");
  EXPECT_EXIT(Exit(3, "no sink yet"), ::testing::ExitedWithCode(3), "^no sink yet\n$");
  // Each death test runs its statement in a child process, so the sink set here does not carry
  // into later cases.
  EXPECT_EXIT(
      {
        SetLastLineSink(markedSink);
        Abort("the end");
      },
      ::testing::KilledBySignal(SIGABRT), "^sink<the end>\n$");
  EXPECT_EXIT(
      {
        SetLastLineSink(markedSink);
        Exit(1, "the end");
      },
      ::testing::ExitedWithCode(1), "^sink<the end>\n$");
  EXPECT_EXIT(
      {
        SetLastLineSink(markedSink);
        SetLastLineSink({});
        Exit(2, "back to standard error");
      },
      ::testing::ExitedWithCode(2), "^back to standard error\n$");
}

}  // namespace
}  // namespace hya
