// CWin32PipeChannel on the platform layer's message pipes: the server role is
// a MessagePipeInstance, the client role a MessagePipeClient. A Windows pipe
// channel keeps an overlapped read in flight across a timed-out wait; here
// that is state of ours: a wait consumes nothing, and the Read after a 258
// takes the same message into the buffer the pending read started with.
#include "apps/notifier/channel/command_channel.hpp"

#include <chrono>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/message_pipe.hpp"
#include "platform/message_pipe_server.hpp"

namespace hya::notifier {

namespace {

namespace pf = platform;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\HalyardNotifier";
constexpr std::size_t kMaxNameUsed = 180;
// The UI pipe gets a new instance for every client: a few tray programs that
// connect together wait in the queue. The agent pipe is served one instance
// at a time: one agent may wait, a further one finds the pipe busy.
constexpr int kUiBacklog = 16;
// The destructor's flush waits for a client to read what was written, but no
// longer than this (the relay holds its client list lock meanwhile).
constexpr std::uint32_t kFlushMs = 2000;
// A connect wait that timed out with no more than this left is over.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

// Codes of the client open that stand for the wait for a free instance
// (WaitNamedPipe); the others for the open itself.
bool IsWaitFailure(std::uint32_t code) {
  return code == pf::kErrorFileNotFound || code == pf::kErrorPathNotFound || code == pf::kErrorSemTimeout ||
         code == pf::kErrorInvalidName || code == pf::kErrorFilenameExcedRange;
}

}  // namespace

struct CWin32PipeChannel::State {
  pf::MessagePipeInstance server;  // role 2
  pf::MessagePipeClient client;    // role 1
  // The read started by a Read that timed out: the next Read completes it into this buffer.
  bool read_pending = false;
  char* pending_buffer = nullptr;
  std::size_t pending_size = 0;
  // A Write failed: the client is dead to the relay, and the destructor does not wait for it.
  bool write_failed = false;

  int Fd(std::int32_t role) const {
    if (role == kRoleServer) return server.ConnectionFd();
    if (role == kRoleClient) return client.Fd();
    return -1;
  }
  void ForgetConnection() {
    read_pending = false;
    pending_buffer = nullptr;
    pending_size = 0;
    write_failed = false;
  }
};

std::string PipeNameOf(std::string_view channel_name) {
  return std::string(kPipePrefix) + std::string(channel_name.substr(0, kMaxNameUsed));
}

CWin32PipeChannel::CWin32PipeChannel(std::string_view name, std::uint32_t read_wait_ms)
    : name_(name), read_wait_ms_(read_wait_ms), state_(std::make_unique<State>()) {}

CWin32PipeChannel::~CWin32PipeChannel() {
  TRACE(kTraceDetail, kTraceChannel, "Win32 Pipe Channel Closed");
  if (role_ == kRoleServer && state_->server.IsOpen()) {
    // Flushing waits for the client to read what it was sent; a client whose
    // write failed is given up, and none is waited for longer than kFlushMs.
    if (state_->server.IsConnected() && !state_->write_failed) {
      if (std::uint32_t code = state_->server.Flush(kFlushMs))
        TRACE(kTraceError, kTraceChannel, "Failed to FlushFileBuffers() [%d]", code);
    }
    if (std::uint32_t code = state_->server.Disconnect())
      TRACE(kTraceError, kTraceChannel, "Failed to DisconnectNamedPipe() [%d]", code);
    state_->server.Close();
  }
  state_->client.Close();
}

std::uint32_t CWin32PipeChannel::Connect(std::uint32_t timeout_ms) {
  role_ = kRoleClient;
  std::string pipe = PipeNameOf(name_);
  state_->ForgetConnection();
  // The open waits for a free instance up to timeout_ms, then connects.
  std::uint32_t code = state_->client.Open(pipe, timeout_ms);
  if (code == pf::kErrorSuccess) return 0;
  if (IsWaitFailure(code)) {
    TRACE(kTraceDetail, kTraceChannel, "Failed to wait named pipe [%s][%d]", pipe, code);
  } else if (code == pf::kErrorInvalidFunction) {
    // Something is there, but no message pipe: nothing is connected.
    TRACE(kTraceWarning, kTraceChannel, "Pipe Server seems not to agree to use mode (PIPE_READMODE_MESSAGE | PIPE_WAIT)");
  } else {
    TRACE(kTraceError, kTraceChannel, "Failed to open a named pipe as client [%s][%d].", pipe, code);
  }
  return code;
}

std::uint32_t CWin32PipeChannel::Service() {
  role_ = kRoleServer;
  std::string pipe = PipeNameOf(name_);
  TRACE(kTraceInfo, kTraceChannel, "Create Pipe [%s]", pipe);
  state_->ForgetConnection();
  pf::MessagePipeOptions options;
  options.max_instances = pf::kMaxPipeInstances;
  options.backlog = name_.empty() ? 0 : kUiBacklog;
  std::uint32_t code = state_->server.Create(pipe, options);
  if (code != pf::kErrorSuccess) {
    // A failed creation leaves no instance behind (the handle stays invalid).
    state_->server.Close();
    TRACE(kTraceError, kTraceChannel, "Failed to create a named pipe [%s](Err=%d).", pipe, code);
  }
  return code;
}

std::uint32_t CWin32PipeChannel::Disconnect() {
  if (role_ == kRoleServer) {
    state_->ForgetConnection();
    std::uint32_t code = state_->server.Disconnect();
    if (code != pf::kErrorSuccess) {
      TRACE(kTraceError, kTraceChannel, "Failed to disconnect the pipe of service end for the next connection. [%d]", code);
      return code;
    }
    return 0;
  }
  state_->ForgetConnection();
  state_->client.Close();
  return 0;
}

std::uint32_t CWin32PipeChannel::WaitForClient(std::uint32_t timeout_ms) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  pf::MessagePipeInstance& server = state_->server;
  if (role_ != kRoleServer || !server.IsOpen()) return pf::kErrorNoInstance;
  std::uint32_t wait_ms = timeout_ms;
  std::uint32_t result;
  for (;;) {
    // A client that connected since the instance was made (or the last wait) is taken at once.
    std::uint32_t code = server.Accept();
    if (code == pf::kErrorSuccess) {
      if (!RefusePeer()) return 0;
    } else if (code != pf::kErrorIoPending) {
      TRACE(kTraceError, kTraceChannel, "Failed to connect the pipe. Error code [%d]", code);
      result = code;
      break;
    } else {
      code = server.WaitForConnectRequest(wait_ms, stop_ ? stop_->WakeFd() : -1);
      if (stop_ && stop_->IsSet()) {
        result = pf::kErrorNoClient;
        break;
      }
      if (code == pf::kErrorSuccess) {
        code = server.Accept();
        // Another instance of the name may have taken that client: then this is a wait that ran out early.
        if (code != pf::kErrorIoPending) {
          TRACE(kTraceInfo, kTraceChannel, "A client is connected %d.", server.ConnectionFd());
          if (code != pf::kErrorSuccess)
            TRACE(kTraceError, kTraceChannel,
                  "Failed to GetOverlappedResult() for ConnectNamedPipe, but it's fine. Let's continue. [%d]", code);
          if (code != pf::kErrorSuccess || !RefusePeer()) return 0;
        }
      } else if (code != pf::kWaitTimeout) {
        TRACE(kTraceError, kTraceChannel,
              "Failed to wait for client connections on pipe with pending IO. Error code [%d]", code);
        result = pf::kErrorIoPending;
        break;
      }
    }
    auto left = deadline - SteadyClock::now();
    if (left <= kDeadlineSlack) {
      result = pf::kErrorNoClient;
      break;
    }
    wait_ms = static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  // Ready for the next connection attempt on the same instance.
  state_->ForgetConnection();
  if (std::uint32_t code = server.Disconnect())
    TRACE(kTraceError, kTraceChannel, "Failed to disconnect the pipe for the next connection. Error code [%d]", code);
  return result;
}

bool CWin32PipeChannel::RefusePeer() {
  if (accepted_users_ == nullptr) return false;
  auto uid = PeerUserOf(state_->server.ConnectionFd());
  if (uid && accepted_users_->IsAllowed(*uid)) return false;
  // Nothing of what it sent is read: the connection is dropped at once.
  TRACE(kTraceWarning, kTraceChannel, "Refused a client of user %d on pipe [%s]",
        uid ? static_cast<long long>(*uid) : -1LL, PipeNameOf(name_));
  (void)state_->server.Disconnect();
  return true;
}

std::uint32_t CWin32PipeChannel::SetCommunicationMode(std::int32_t mode) {
  if (role_ != kRoleNone) {
    TRACE(kTraceDetail, kTraceChannel,
          "Failed to change Win32Pipe communication mode. Current Channel is already open as [%s]",
          role_ == kRoleClient ? "Client" : "Server");
    return 7;
  }
  mode_ = mode;
  TRACE(kTraceDetail, kTraceChannel, "Win32Pipe communication mode Changed to [%s]",
        mode == COMM_MODE_ASYNCHRONOUS ? "COMM_MODE_ASYNCHRONOUS" : "COMM_MODE_SYNCHRONOUS");
  return 0;
}

std::uint32_t CWin32PipeChannel::Read(char* buffer, std::size_t size, std::size_t* count) {
  State& s = *state_;
  int fd = s.Fd(role_);
  std::size_t got = 0;
  if (count) *count = 0;
  if (!s.read_pending) {
    // The read starts: what is there already completes it at once.
    std::uint32_t code = pf::ReceiveMessage(fd, buffer, size, 0, &got);
    if (code == pf::kErrorSuccess) {
      if (count) *count = got;
      return 0;
    }
    if (code == pf::kErrorBrokenPipe) return code;
    if (code != pf::kWaitTimeout) {
      TRACE(kTraceError, kTraceChannel, "ReadFile <-- unexpected err on %d read(%d,%d,%p,%p", code, fd, size, 0,
            static_cast<const void*>(&s));
      return code;
    }
    s.read_pending = true;
    s.pending_buffer = buffer;
    s.pending_size = size;
  }
  // Waiting for the read that is pending, into the buffer it started with.
  std::uint32_t code = pf::ReceiveMessage(fd, s.pending_buffer, s.pending_size, read_wait_ms_, &got);
  if (code == pf::kWaitTimeout) return code;
  char* into = s.pending_buffer;
  s.read_pending = false;
  s.pending_buffer = nullptr;
  s.pending_size = 0;
  if (code == pf::kErrorSuccess) {
    TRACE(kTraceInfo, kTraceRelay, "ReadFile %ld bytes.(%S)", got, std::string_view(into, got));
    if (count) *count = got;
    return 0;
  }
  TRACE(kTraceError, kTraceChannel, "Failed to GetOverlappedResult for Read operation[%d] BytesRead[%ld]", code, got);
  return code;
}

std::uint32_t CWin32PipeChannel::Write(const char* buffer, std::size_t size, std::size_t* count) {
  State& s = *state_;
  if (count) *count = 0;
  // The whole message is queued at once, or the write fails (a full client included).
  std::uint32_t code = pf::SendMessageNow(s.Fd(role_), buffer, size);
  if (code != pf::kErrorSuccess) {
    s.write_failed = true;
    return code;
  }
  if (count) *count = size;
  return 0;
}

int CWin32PipeChannel::Handle() const { return state_->Fd(role_); }

}  // namespace hya::notifier
