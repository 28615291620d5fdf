/*
 * Tests ListenPipe and ConnectPipe in a temporary folder named after the process id. The listening
 * socket is checked for the requested type, file mode and buffer sizes, and for accepting a client
 * of the same type. Failures are checked for the Windows codes that the header names.
 */
#include "platform/named_pipe.hpp"

#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system_error.hpp"

namespace hya::platform {
namespace {

namespace fs = std::filesystem;

// The folder is created on construction and removed with its contents on destruction.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("named_pipe_test-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

// v starts at 0, so a getsockopt that fails reads as 0.
int SocketOption(int fd, int option) {
  int v = 0;
  socklen_t n = sizeof v;
  getsockopt(fd, SOL_SOCKET, option, &v, &n);
  return v;
}

TEST(NamedPipe, ListensWithTheAskedModeAccessAndBuffers) {
  struct Case {
    PipeOptions options;
    int type;
    unsigned mode;
  };
  // Only the second case grants BU, so only it gets mode 0666.
  const Case cases[] = {
      {{}, SOCK_STREAM, 0600},
      {{.security = "D:(A;;GRGW;;;BU)(A;;GA;;;BA)", .in_buffer = 64 * 1024, .out_buffer = 96 * 1024}, SOCK_STREAM, 0666},
      {{.message_mode = true}, SOCK_SEQPACKET, 0600},
  };
  Folder dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // Each case gets its own path (p0, p1, p2), because the socket files are not removed between
    // cases.
    std::string path = (dir.path / ("p" + std::to_string(i++))).string();
    auto fd = ListenPipe(path, c.options);
    ASSERT_TRUE(fd) << fd.error().Text();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(SocketOption(*fd, SO_TYPE), c.type);
    // The system doubles what it is asked for.
    if (c.options.in_buffer) { EXPECT_GE(SocketOption(*fd, SO_RCVBUF), static_cast<int>(c.options.in_buffer)); }
    if (c.options.out_buffer) { EXPECT_GE(SocketOption(*fd, SO_SNDBUF), static_cast<int>(c.options.out_buffer)); }
    // The listener is already in listen, so the client's connect succeeds at once.
    auto client = ConnectPipe(path, c.options.message_mode);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ(SocketOption(*client, SO_TYPE), c.type);
    close(*client);
    close(*fd);
  }
}

TEST(NamedPipe, FailuresCarryWindowsCodes) {
  Folder dir;
  std::string path = (dir.path / "taken").string();
  auto first = ListenPipe(path, {});
  ASSERT_TRUE(first);
  struct Case {
    const char* what;
    Result<int> got;
    std::uint32_t code;
  };
  // The results are computed while the array is built, when first still holds the "taken" path.
  Case cases[] = {
      {"listen on a taken path", ListenPipe(path, {}), kErrorAlreadyExists},
      {"connect where nothing listens", ConnectPipe((dir.path / "nobody").string()), kErrorFileNotFound},
      {"a path too long", ConnectPipe(std::string(200, 'x')), kErrorFilenameExcedRange},
      {"listen in a missing folder", ListenPipe((dir.path / "no/such").string(), {}), kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Code(), c.code) << c.what << ": " << c.got.error().Text();
  }
  close(*first);
}

}  // namespace
}  // namespace hya::platform
