// The server end of a message-mode named pipe, met by a SOCK_SEQPACKET Unix
// socket (one message is one datagram); the client end is MessagePipeClient
// in message_pipe.hpp, which also maps names to paths.
//
// Instances: every instance of one pipe name in this process shares one
// listening socket at the path, kept while any instance of the name lives and
// removed (closed, the path unlinked) with the last one. An instance is one
// accepted connection at a time. The first instance of a name creates the
// listener: the pipe folder made when missing (0755; a root-owned folder that
// others cannot search gets the search bits of group and others, and a
// warning through LogLine naming it and its old and new modes; like the
// clients, the server refuses a folder of another user than root or itself,
// or one that others may write to), the socket mode 0666, the listener's backlog and the name's
// instance limit from its options. A socket left at the path by a server that
// is gone (a connect is refused) is replaced; one that a live server listens
// on is not. The test is a connect: a live server sees a client that comes
// and goes at once.
//
// Codes: 0; 4 no client by the deadline; 5 a folder of another user, or open
// to others' writes; 6 no connection descriptor; 9 no
// instance (Create not done or failed); 87 an instance limit outside 1..255;
// 183 something other than a socket is at the path; 231 every instance of
// the name is taken (the limit), or another live server listens at the path;
// 233 the instance has no client; 258 nothing within a wait; 997 a failed
// wait, or a send that cannot be queued at once; 232 a send to a client that
// is gone; others from errno through WindowsCode. Reads: ReceiveMessage.
//
// An instance is used by one thread at a time; instances of one name may
// live on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/message_pipe.hpp"
#include "platform/windows_code.hpp"

namespace hya::platform {

// The most live instances of one name (PIPE_UNLIMITED_INSTANCES).
inline constexpr std::uint32_t kMaxPipeInstances = 255;
// WaitForClient's "no client by the deadline" (the channel's time-out code).
inline constexpr std::uint32_t kErrorNoClient = 4;
// An instance that was never created, or whose creation failed.
inline constexpr std::uint32_t kErrorNoInstance = 9;

struct MessagePipeOptions {
  std::uint32_t max_instances = kMaxPipeInstances;  // live instances of the name: 1..255
  // Connections the listener queues unaccepted beyond the first (the kernel
  // queues backlog + 1): 0 for a pipe served one instance at a time, so that
  // a further client finds it busy.
  int backlog = 0;
};

// Sends one message on a connected message-pipe socket now or not at all
// (never waits): 0; 997 no room for it now; 232 the peer is gone (closed or
// reset); 87 longer
// than the socket's send buffer can ever hold; 6 for fd < 0; others from errno.
std::uint32_t SendMessageNow(int fd, const void* data, std::size_t size);

// Waits until the peer has read everything sent on fd (nothing left in the
// socket's output queue, SIOCOUTQ), at most max_ms: 0, 258 still unread, or
// the code of a failed query. A peer that closed has nothing unread.
std::uint32_t WaitUntilRead(int fd, std::uint32_t max_ms);

class MessagePipeInstance {
 public:
  MessagePipeInstance() = default;
  ~MessagePipeInstance() { Close(); }
  MessagePipeInstance(const MessagePipeInstance&) = delete;
  MessagePipeInstance& operator=(const MessagePipeInstance&) = delete;

  // Creates an instance of the pipe name (a "\\.\pipe\NAME" name or a path).
  // An instance this object held already is replaced, and its client dropped;
  // the new one is taken before the old one is let go, so that a listener
  // shared by both stays (with the clients it queued); when the creation
  // fails the old one stays, without its client. Returns 0 or the code.
  std::uint32_t Create(std::string_view name, MessagePipeOptions options = {});

  // Takes a client that waits in the listener's queue, without waiting:
  // 0 connected (also when a client is connected already), 997 none waits,
  // 9 no instance, or the code of a failed accept.
  std::uint32_t Accept();
  // Waits up to timeout_ms (kWaitForever: no limit) until a client waits to
  // be taken: 0 (or connected already), 258 none came, 997 the wait failed, 9.
  // Another instance of the name may take that client first.
  // A readable wake_fd (>= 0) ends the wait early, as a wait that ran out (258).
  std::uint32_t WaitForConnectRequest(std::uint32_t timeout_ms, int wake_fd = -1);
  // Accept, waiting up to timeout_ms: 0, 4 no client by then, 997, 9, others.
  std::uint32_t WaitForClient(std::uint32_t timeout_ms);

  // Drops the client (what it did not read is lost); the instance stays for
  // the next one. 0 also when there was none; 9 no instance.
  std::uint32_t Disconnect();

  // One message from the client (ReceiveMessage); 233 without a client.
  std::uint32_t Receive(char* buffer, std::size_t size, std::size_t* count, std::uint32_t wait_ms);
  // One message to the client (SendMessageNow); 233 without a client.
  std::uint32_t Send(const void* data, std::size_t size);
  // Waits at most max_ms until the client read everything sent (WaitUntilRead); 233 without a client.
  std::uint32_t Flush(std::uint32_t max_ms);

  // Drops the client and the instance; with the last instance of the name the
  // listener goes and the path is removed (when it is still our socket).
  void Close();

  bool IsOpen() const { return listener_ != nullptr; }
  bool IsConnected() const { return conn_ >= 0; }
  // The client's connection (-1 when none).
  int ConnectionFd() const { return conn_; }

  struct Listener;  // shared by the instances of one name

 private:
  Listener* listener_ = nullptr;
  int conn_ = -1;
};

}  // namespace hya::platform
