/*
 * Tests the pipe endpoints in a private temporary folder that the HYA_PIPE_DIR variable points to.
 * It covers socket naming and permissions, removal on Close, stale-socket cleanup, a byte exchange
 * through Dial and Accept, and read deadlines. It also covers the failure paths of Dial and
 * Listen. The fixture sets the variable before each test and clears it after, and each test closes
 * the listeners it makes.
 */
#include "net/ipc/ipc.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/named_pipe.hpp"
#include "platform/system_error.hpp"
#include "testing/temp_dir.hpp"

namespace hya::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class IpcTest : public ::testing::Test {
 protected:
  // Listen, Dial and RemoveStale resolve the folder through this variable, so each test's sockets
  // land in its own directory.
  void SetUp() override { setenv("HYA_PIPE_DIR", dir_.c_str(), 1); }
  void TearDown() override { unsetenv("HYA_PIPE_DIR"); }
  testing::TempDir tmp_{"ipc_test"};
  // Declared after tmp_ so that it is initialized from the directory tmp_ has already created.
  fs::path dir_ = tmp_.path;
};

TEST_F(IpcTest, ListenMakesAFreshOwnerOnlySocketAndCloseRemovesIt) {
  auto a = Listen("hya-connect-hub");
  auto b = Listen("hya-connect-hub");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  auto path = (*a)->Addr().text;
  EXPECT_EQ((*a)->Addr().network, "pipe");
  EXPECT_NE(path, (*b)->Addr().text);
  // The pattern requires lowercase hex, a version digit of 4 and a variant digit of 8, 9, a or b.
  std::regex form(dir_.string() + "/hya-connect-hub-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(path, form)) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket gives read and write to the owner only, so other users cannot connect to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE((*a)->Close());
  // A second Close reports ErrClosed rather than succeeding again.
  EXPECT_EQ((*a)->Close(), ErrClosed);
  EXPECT_FALSE(fs::exists(path));
}

// A socket of the pattern that nobody listens on, left as a killed listener leaves it.
std::string LeaveStaleSocket(const std::string& path) {
  // bind creates the file and listen marks it. The close below leaves a socket file with no
  // listener, so a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying one byte short of the buffer keeps sun_path terminated, even for a long path.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);  // the file stays
  return path;
}

TEST_F(IpcTest, RemoveStaleTakesOnlyItsOwnSocketsThatNobodyListensOn) {
  const std::string id = "0f1e2d3c-4b5a-4697-8877-665544332211";
  const std::string stale = LeaveStaleSocket((dir_ / ("hub-" + id)).string());
  const std::string stale2 = LeaveStaleSocket((dir_ / "hub-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").string());
  // Each of these three differs from the pattern in one way: a different address, an extra segment
  // before the UUID, or a last character that is not hex.
  const std::string otherName = LeaveStaleSocket((dir_ / ("other-" + id)).string());
  const std::string longerName = LeaveStaleSocket((dir_ / ("hub-x-" + id)).string());
  const std::string notAnId = LeaveStaleSocket((dir_ / "hub-0f1e2d3c-4b5a-4697-8877-66554433221z").string());
  // A regular file whose name matches the pattern is kept by the S_ISSOCK check.
  const std::string plain = tmp_.Write("hub-11111111-2222-4333-8444-555555555555", "");
  // A live listener of the pattern accepts the probe's connect, so it is not refused and must
  // survive.
  auto live = Listen("hub");
  ASSERT_TRUE(live) << live.error().Text();

  auto removed = RemoveStale("hub");
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected{stale, stale2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto& p : {stale, stale2}) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : {otherName, longerName, notAnId, plain, (*live)->Addr().text}) EXPECT_TRUE(fs::exists(p)) << p;
  // A second pass removes nothing, because the stale files are already gone.
  EXPECT_TRUE(RemoveStale("hub").empty());
  EXPECT_FALSE((*live)->Close());
}

TEST_F(IpcTest, DialAcceptAndExchangeBytes) {
  auto l = *Listen("hub");
  // Accept is started before Dial, and the future yields the accepted stream.
  auto accepted = asio::co_spawn(IoExecutor(), l->Accept(), asio::use_future);
  auto name = fs::path(l->Addr().text).filename().string();
  // A bare file name is resolved in the pipe folder. The "unix" network argument is ignored.
  auto c = RunSync(Dial(Context(), "unix", name));
  ASSERT_TRUE(c) << c.error().Text();
  auto s = accepted.get();
  ASSERT_TRUE(s);
  // The client's remote address equals the listener's address: network "pipe" and the full path.
  EXPECT_EQ((*c)->RemoteAddr(), l->Addr());

  auto exchange = [](StreamPtr from, StreamPtr to) -> Task<std::string> {
    // One mebibyte is more than kPipeBuffer in either direction, so the write can finish only
    // while the reader keeps draining.
    std::string big(1 << 20, 'x');  // more than a socket buffer holds
    auto writing = asio::co_spawn(IoExecutor(), from->Write(asio::buffer(big)), asio::use_future);
    std::string got(big.size(), '\0');
    auto e = co_await ReadFull(*to, asio::buffer(got));
    co_return e ? e.Text() : (writing.get() == big.size() && got == big ? "ok" : "mismatch");
  };
  EXPECT_EQ(RunSync(exchange(*c, *s)), "ok");
  EXPECT_FALSE((*c)->Close());
  char b;
  // After the client closes, the server's next read sees end of stream.
  EXPECT_EQ(RunSync((*s)->Read(asio::buffer(&b, 1))).error(), ErrEof);
  EXPECT_FALSE(l->Close());
}

TEST_F(IpcTest, ReadDeadlineAndCloseEndAWaitingRead) {
  auto l = *Listen("hub");
  auto accepted = asio::co_spawn(IoExecutor(), l->Accept(), asio::use_future);
  auto c = *RunSync(Dial(Context(), "unix", l->Addr().text));  // an absolute address is the path
  auto s = *accepted.get();
  char b;
  s->SetReadDeadline(Clock::now() + 20ms);
  // A 20 ms deadline on an idle stream ends the read with ErrTimeout.
  EXPECT_EQ(RunSync(s->Read(asio::buffer(&b, 1))).error(), ErrTimeout);
  // An empty time point clears the deadline, so the next read waits with no limit.
  s->SetReadDeadline({});
  auto reading = asio::co_spawn(IoExecutor(), s->Read(asio::buffer(&b, 1)), asio::use_future);
  // The read is still pending after 20 ms, which shows the cleared deadline no longer applies.
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(s->Close());
  // Closing the stream ends the read that is waiting on it with ErrClosed.
  EXPECT_EQ(reading.get().error(), ErrClosed);
}

TEST_F(IpcTest, DialFailuresEndAtOnceOrWithTheContext) {
  auto missing = RunSync(Dial(Context(), "unix", "nobody-here"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);
  // A missing socket is not the busy code, so Dial fails on its first attempt instead of retrying.
  EXPECT_EQ(missing.error().Code(), platform::kErrorFileNotFound);

  auto [ctx, cancel] = WithCancel(Context());
  // The context is cancelled before Dial starts, so Dial's first context check returns ErrCanceled
  // even though a listener exists.
  cancel();
  auto l = *Listen("hub");
  EXPECT_EQ(RunSync(Dial(ctx, "unix", l->Addr().text)).error(), ErrCanceled);

  // Two waiting Accepts both end when the listener closes.
  auto first = asio::co_spawn(IoExecutor(), l->Accept(), asio::use_future);
  auto second = asio::co_spawn(IoExecutor(), l->Accept(), asio::use_future);
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(first.get().error(), ErrClosed);
  EXPECT_EQ(second.get().error(), ErrClosed);
}

TEST_F(IpcTest, RefusesAFolderOthersCanWrite) {
  // Mode 0777 makes the folder writable by others, and Listen then fails with access denied.
  fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
  auto l = Listen("hub");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "pipe folder: Operation not permitted");
  EXPECT_EQ(l.error().Code(), platform::kErrorAccessDenied);
}

// A listener whose backlog is full: connecting reports the pipe busy, and Dial
// keeps trying until its context ends.
TEST_F(IpcTest, DialWhileEveryInstanceIsBusyEndsWithTheContext) {
  std::string path = (dir_ / "busy").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With a backlog of 0 and no Accept, connects pile up until the platform reports the pipe busy.
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> pending;
  for (;;) {
    auto c = platform::ConnectPipe(path);
    if (!c) {
      EXPECT_EQ(c.error().Code(), platform::kErrorPipeBusy) << c.error().Text();
      break;
    }
    pending.push_back(*c);
    // The test fails once 16 connections are pending, so the loop cannot run forever on a system
    // whose backlog never fills.
    ASSERT_LT(pending.size(), 16u) << "the backlog never filled";
  }
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  // Every attempt reports busy, so Dial retries every 10 ms until the 50 ms deadline ends it with
  // ErrDeadlineExceeded.
  EXPECT_EQ(RunSync(Dial(ctx, "unix", path)).error(), ErrDeadlineExceeded);
  for (int c : pending) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace hya::ipc
