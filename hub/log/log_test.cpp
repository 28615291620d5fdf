/*
 * Tests the log package. Rotator is tested for rotation, appending, failed renames and the default
 * base name. Batcher is tested for grouping lines into sink calls under many writers, after quiet
 * spells, while held and at flush or finish. Logger is tested for stamped lines across several
 * writers. Each Files test works in its own temporary folder. Calls records sink calls under a
 * mutex, so adding threads and the batcher's own thread can write while the test reads snapshots.
 * The timing tests check the strict expectations only when elapsed time shows the test thread did
 * not stall.
 */
#include "log/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hya::log {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test a fresh temporary folder; Read returns a file's text, named relative to
// that folder.
class Files : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) { return tmp_.Read(name); }
  hya::testing::TempDir tmp_{"log_test"};
  fs::path dir_ = tmp_.path;
};

// Files are named base-N.log, with N=0 the current one. A write that would take file 0 past
// 1,000,000 bytes first shifts 1 to 2 and 0 to 1, dropping what was in 2, so at most three files
// remain.
TEST_F(Files, RotationKeepsThreeFilesAndStartsANewZero) {
  auto r = Rotator::Open((dir_ / "app").string(), 0644);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string block(100'000, 'a');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*r)->Write(block));  // exactly 1,000,000 bytes
  // Reaching the limit exactly does not rotate; only the next write, which would pass it, does.
  EXPECT_FALSE(fs::exists(dir_ / "app-1.log"));
  ASSERT_TRUE((*r)->Write("b"));
  EXPECT_EQ(fs::file_size(dir_ / "app-1.log"), 1'000'000u);
  EXPECT_EQ(Read("app-0.log"), "b");
  // Two more rotations: the oldest is gone, three files remain.
  ASSERT_TRUE((*r)->Write(std::string(1'000'000, 'c')));
  // The one-byte b plus a million c's would pass the limit, so that write rotated (b to file 1,
  // the a's to 2). The d then rotates again: b reaches file 2, c's go to file 1, and the a's are
  // dropped.
  ASSERT_TRUE((*r)->Write("d"));
  EXPECT_EQ(Read("app-2.log"), "b" );
  EXPECT_EQ(fs::file_size(dir_ / "app-1.log"), 1'000'000u);
  EXPECT_EQ(Read("app-0.log"), "d");
  EXPECT_FALSE(fs::exists(dir_ / "app-3.log"));
  // Close reports no error; a Write afterwards fails with the base path and "is not open".
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Write("x").error().Text(), (dir_ / "app").string() + ": is not open");
}

TEST_F(Files, ReopeningAppendsAndAMissingFolderFails) {
  {
    // The scope ends this Rotator before the same base is opened again, so the reopen meets an
    // existing file 0.
    auto r = Rotator::Open((dir_ / "keep").string(), 0644);
    ASSERT_TRUE((*r)->Write("first\n"));
  }
  auto again = Rotator::Open((dir_ / "keep").string(), 0644);
  ASSERT_TRUE((*again)->Write("second\n"));
  EXPECT_EQ(Read("keep-0.log"), "first\nsecond\n");
  EXPECT_FALSE(Rotator::Open((dir_ / "missing" / "x").string(), 0644));

  // A file 0 that survives a failed rename is appended to, not overwritten.
  auto r = Rotator::Open((dir_ / "stuck").string(), 0644);
  ASSERT_TRUE((*r)->Write("old\n"));
  // Folders in the way: neither 1 to 2 nor 0 to 1 can be renamed.
  for (const char* d : {"stuck-1.log", "stuck-2.log"}) fs::create_directories(dir_ / d / "x");
  // This write would pass the limit and so tries to rotate. The folders block both renames, and
  // only the start of file 0 is required to keep its old text.
  ASSERT_TRUE((*r)->Write(std::string(1'000'000, 'n')));
  EXPECT_EQ(Read("stuck-0.log").substr(0, 4), "old\n");

  // The current directory is saved and restored around Open, so an empty base is resolved inside
  // the temporary folder.
  auto empty = fs::current_path();
  fs::current_path(dir_);
  auto base = Rotator::Open("", 0644);
  fs::current_path(empty);
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->Path, "log");
  EXPECT_TRUE(fs::exists(dir_ / "log-0.log"));
}

// The same lines are written one per call to one Rotator and in batches to another, with a
// 100-byte limit. The files must come out identical, so a batch is split where its lines would
// have rotated.
TEST_F(Files, ABatchGoesWhereItsLinesWouldGoOneByOne) {
  // Lines shorter and longer than a file, in batches of 1 to 7, the last without a line end.
  std::vector<std::string> lines;
  // Lines with i % 9 == 4 are 130 bytes, longer than a file's limit; the rest are 5 to 64 letters
  // plus a newline, lettered by i.
  for (int i = 0; i < 60; ++i) lines.push_back(std::string(i % 9 == 4 ? 130 : 5 + (i * 37) % 60, 'a' + i % 26) + "\n");
  lines.back().pop_back();
  auto one = Rotator::Open((dir_ / "one").string(), 0644), batched = Rotator::Open((dir_ / "batch").string(), 0644);
  ASSERT_TRUE(one && batched);
  for (auto* r : {&*one, &*batched}) {
    (*r)->MaxSize = 100;
    (*r)->Count = 100;  // keep every file
  }
  for (const auto& l : lines) ASSERT_TRUE((*one)->Write(l));
  // Batch sizes cycle 1, 2, ..., 7, 1, ..., because n % 7 + 1 turns 7 back into 1. The min in the
  // inner loop cuts the final batch at the 60th line.
  for (std::size_t i = 0, n = 1; i < lines.size(); i += n, n = n % 7 + 1) {
    std::string batch;
    for (std::size_t k = i; k < std::min(lines.size(), i + n); ++k) batch += lines[k];
    auto wrote = (*batched)->Write(batch);
    ASSERT_TRUE(wrote);
    // Write reports the whole batch as taken, even when it spans several files.
    EXPECT_EQ(*wrote, batch.size());
  }
  int files = 0;
  for (; fs::exists(dir_ / ("one-" + std::to_string(files) + ".log")); ++files) {
    const std::string n = std::to_string(files);
    const std::string text = Read("batch-" + n + ".log");
    EXPECT_EQ(text, Read("one-" + n + ".log")) << "file " << n;
    // A file over the limit must hold exactly one line: its only newline is its last byte.
    if (text.size() > 100) { EXPECT_EQ(text.find('\n'), text.size() - 1) << "only a single line may pass the limit"; }
  }
  // More than twenty files show many rotations happened, and the batched side made no file beyond
  // the one-line side's.
  EXPECT_GT(files, 20);
  EXPECT_FALSE(fs::exists(dir_ / ("batch-" + std::to_string(files) + ".log")));
}

// Every sink call as it came.
struct Calls {
  // The sink locks mu because it is called both from adding threads and from the batcher's own
  // thread.
  Batcher::Sink Sink() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      calls.emplace_back(b);
    };
  }
  // Returns a copy taken under the lock, so the test reads a consistent snapshot.
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Eight threads each add 5,000 lines of the form "t i dots". Every sink call must end in a
// newline, and each writer's numbers must appear in order without gaps. There must be fewer than
// 4,000 calls (8 × 5,000 / 10), so lines are grouped under load.
TEST(Batcher, ManyWritersKeepTheirOrderInWholeLinesAndShareWrites) {
  constexpr int kThreads = 8, kLines = 5000;
  Calls out;
  Batcher b(out.Sink());
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&b, t] {
        for (int i = 0; i < kLines; ++i) b.Add(fmt::format("{} {}{}\n", t, i, std::string(i % 50, '.')));
      });
  }
  // The jthreads joined when their block ended, so this Flush sees every added line.
  b.Flush();
  auto calls = out.Taken();
  std::vector<int> next(kThreads, 0);
  for (const auto& c : calls) {
    ASSERT_FALSE(c.empty());
    ASSERT_EQ(c.back(), '\n') << "a call ends with a whole line";
    std::istringstream in(c);
    int t, i;
    std::string dots;
    while (in >> t >> i) {
      // The dots follow the number with no space, so getline takes exactly them (possibly none)
      // and consumes the newline.
      std::getline(in, dots);
      ASSERT_EQ(i, next[t]) << "writer " << t;
      ASSERT_EQ(dots, std::string(i % 50, '.'));
      ++next[t];
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_LT(calls.size(), std::size_t(kThreads * kLines / 10)) << "lines under load share writes";
}

// After a quiet spell, Add writes its line within the caller's call. Lines added soon after wait
// and go out together, without a Flush, no earlier than the delay after that first write. The
// closing sleep makes the second round start quiet again.
TEST(Batcher, ALineAfterAQuietSpellGoesAtOnceTheNextOnesWithinTheDelay) {
  using namespace std::chrono_literals;
  constexpr auto delay = 50ms;
  Calls out;
  Batcher b(out.Sink(), delay);
  auto waitFor = [&](std::size_t n) {
    // Polls for up to about 2,000 ms until n calls are seen, then returns the count.
    for (int i = 0; i < 2000 && out.Taken().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return out.Taken().size();
  };
  for (int round = 0; round < 2; ++round) {
    const std::size_t base = out.Taken().size();
    b.Add("quiet\n");
    const auto wrote = Batcher::Clock::now();
    EXPECT_EQ(out.Taken().size(), base + 1) << "written by the caller, at once";
    b.Add("one\n");
    b.Add("two\n");
    // Checked only if the test thread got here within the delay; a stalled thread may see the
    // timer's write already.
    if (Batcher::Clock::now() - wrote < delay) { EXPECT_EQ(out.Taken().size(), base + 1) << "waits for more"; }
    ASSERT_EQ(waitFor(base + 2), base + 2) << "goes without a Flush";
    EXPECT_GE(Batcher::Clock::now() - wrote, delay);
    EXPECT_EQ(out.Taken()[base + 1], "one\ntwo\n");
    std::this_thread::sleep_for(delay);
  }
}

// thread_local, so only the test's own thread counts as holding; the batcher's thread sees false.
thread_local bool holding = false;

// A batcher that holds the lines of the test's thread, as a pool thread's.
class HeldBatcher : public ::testing::Test {
 protected:
  static constexpr Batcher::Clock::duration kDelay = std::chrono::milliseconds(100);
  HeldBatcher() {
    // The predicate is asked on the adding thread; lines added while it returns true are held.
    b.HoldWhile([] { return holding; });
    holding = true;
  }
  // Resets the flag for any later test run on the same thread.
  ~HeldBatcher() override { holding = false; }
  Calls out;
  Batcher b{out.Sink(), kDelay};
};

TEST_F(HeldBatcher, HeldLinesWaitForReleaseOrTheDelayAndOthersGoAsBefore) {
  using namespace std::chrono_literals;
  constexpr auto delay = kDelay;
  b.Add("a\n");
  b.Add("b\n");
  EXPECT_TRUE(out.Taken().empty()) << "held";
  b.Release();
  // Release writes every held line as one call.
  EXPECT_EQ(out.Taken(), (std::vector<std::string>{"a\nb\n"}));
  b.Release();
  EXPECT_EQ(out.Taken().size(), 1u) << "nothing held, nothing written";

  auto written = [&] {
    std::string all;
    for (const auto& c : out.Taken()) all += c;
    return all;
  };
  b.Add("c\n");
  std::this_thread::sleep_for(delay);
  b.Add("d\n");  // the batcher's thread may have written c by now; else this call does
  // Only the first six bytes are checked, since d may or may not have been written with c.
  EXPECT_EQ(written().substr(0, 6), "a\nb\nc\n") << "the oldest held line waited the delay";

  const std::string large = std::string(Batcher::kMaxHeld, 'x') + "\n";
  // One byte over kMaxHeld cannot be held, so it goes at once with the still-held d in a single
  // write.
  b.Add(large);
  EXPECT_EQ(written(), "a\nb\nc\nd\n" + large) << "too much to hold";

  holding = false;
  std::this_thread::sleep_for(delay);
  // With holding off and a quiet spell behind it, e goes out alone in this call.
  b.Add("e\n");
  EXPECT_EQ(out.Taken().back(), "e\n") << "not held: after a quiet spell, at once";
  holding = true;
  b.Add("f\n");
  b.Flush();
  EXPECT_EQ(out.Taken().back(), "f\n") << "a flush takes held lines too";
  // After Finish, the final text is expected as the last call once Release has run.
  b.Finish("{report}");
  b.Release();
  EXPECT_EQ(out.Taken().back(), "{report}");
}

// A pool thread releases a burst at the end of each turn; turns that follow a
// write closely share the next write instead of writing each.
TEST_F(HeldBatcher, BurstsReleasedSoonAfterAWriteShareTheNextOne) {
  using namespace std::chrono_literals;
  constexpr auto delay = kDelay;
  b.Add("a\n");
  const auto writing = Batcher::Clock::now();  // the write below starts after this
  b.Release();
  ASSERT_EQ(out.Taken(), (std::vector<std::string>{"a\n"})) << "after a quiet spell: at once";
  b.Add("b\n");
  b.Release();
  b.Add("c\n");
  b.Release();
  auto written = [&] {
    std::string all;
    for (const auto& c : out.Taken()) all += c;
    return all;
  };
  const auto taken = out.Taken();
  // Unless this thread stalled for the delay since, the batcher's thread cannot have written b alone.
  if (Batcher::Clock::now() - writing < delay) {
    EXPECT_EQ(taken.size(), 1u) << "the sink was written just now";
    for (int i = 0; i < 2000 && out.Taken().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(out.Taken(), (std::vector<std::string>{"a\n", "b\nc\n"})) << "one write for both, without a flush";
  }
  for (int i = 0; i < 2000 && written() != "a\nb\nc\n"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(written(), "a\nb\nc\n") << "nothing lost or reordered";
  // The shared write of b and c cannot come sooner than the delay after a's write.
  EXPECT_GE(Batcher::Clock::now() - writing, delay);
}

// With a one-hour delay only Add after quiet, Flush and Finish write. The first line goes at once,
// b and c go together at Flush, and Finish sends the pending d with its text in one call. After
// Finish, the late line, the Flush and a second Finish add nothing.
TEST(Batcher, FlushWaitsForThePendingLinesAndFinishWritesTheLastTextLast) {
  Calls out;
  Batcher b(out.Sink(), std::chrono::hours(1));  // nothing goes by the timer
  b.Add("a\n");
  b.Add("b\n");
  b.Add("c\n");
  b.Flush();
  EXPECT_EQ(out.Taken(), (std::vector<std::string>{"a\n", "b\nc\n"}));
  b.Add("d\n");
  b.Finish("{report}");
  b.Add("late\n");
  b.Flush();
  b.Finish("again");
  EXPECT_EQ(out.Taken(), (std::vector<std::string>{"a\n", "b\nc\n", "d\n{report}"}));
}

// A Writer that records each write and reports the whole input as taken.
class Capture final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view b) override {
    calls.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> calls;
};

// The null entry is skipped, and each writer gets the same single write: an ISO-like UTC stamp,
// the given prefix, the formatted text and a newline.
TEST(Logger, OneWritePerLineToEveryWriter) {
  auto a = std::make_shared<Capture>(), b = std::make_shared<Capture>();
  Logger l({a, nullptr, b});
  l.Logf(" 1a2b:1a2b:0c3d [run] ", "starting {}", "v1");
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls, b->calls);
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 1a2b:1a2b:0c3d \[run\] starting v1\n)");
  EXPECT_TRUE(std::regex_match(a->calls[0], form)) << a->calls[0];
  // MultiWriter over a single writer returns that writer itself.
  EXPECT_EQ(MultiWriter({a}), a);
}

// LogLines stamps each line, the empty one included, and sends all three in one write after the
// earlier line's.
TEST(Logger, TheLinesOfOneCallGoTogetherEachStamped) {
  auto a = std::make_shared<Capture>();
  Logger l({a});
  l.Log(" p ", "first");
  const std::vector<std::string_view> lines{"x", "", "y z"};
  l.LogLines(" [hub] ", lines);
  l.Flush();
  ASSERT_EQ(a->calls.size(), 2u);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  std::regex form(stamp + R"( \[hub\] x\n)" + stamp + R"( \[hub\] \n)" + stamp + R"( \[hub\] y z\n)");
  EXPECT_TRUE(std::regex_match(a->calls[1], form)) << a->calls[1];
}

}  // namespace
}  // namespace hya::log
