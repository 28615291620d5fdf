// A stand-in for the server end of a message pipe (the notifier's agent pipe),
// for tests of clients: a SOCK_SEQPACKET listener at a path, mode 0666,
// backlog 0, served by a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hya::platform::testing {

class MessagePipeServer {
 public:
  enum class Mode {
    Record,     // accepts every client and records each datagram whole
    NeverRead,  // accepts every client and never reads
  };
  struct Options {
    Mode mode = Mode::Record;
    std::size_t close_after = 0;  // Record: a connection is closed after this many messages (0: never)
    bool full_backlog = false;    // one connection of ours waits unaccepted until MakeRoom; nothing is accepted before
    int uid = -1;                 // the listener's user: a forked child calls listen() as it (root only)
  };

  MessagePipeServer(std::string path, Options options);
  ~MessagePipeServer();  // stops the thread, closes every socket, removes the path
  MessagePipeServer(const MessagePipeServer&) = delete;
  MessagePipeServer& operator=(const MessagePipeServer&) = delete;

  // Leaves a socket at path that nobody listens on any more (the trace of a server that died).
  static void LeaveStaleSocket(const std::string& path);

  // Accepts (and closes) the connection that keeps the backlog full; serving starts.
  void MakeRoom();

  // A NeverRead server starts reading what its clients sent.
  void StartReading();

  // The messages received so far, in order; an empty text is an empty message.
  std::vector<std::string> Messages() const;
  // Waits at most timeout until n messages arrived.
  bool WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted from clients so far.
  std::size_t Accepted() const;
  // Connections of clients still open on our side.
  std::size_t Connected() const;

 private:
  void Serve();
  bool ReadOne(int fd, std::size_t& count);  // false: the connection is done

  std::string path_;
  Options options_;
  int listener_ = -1;
  int filler_ = -1;  // our own client that fills the backlog
  int wake_ = -1;    // eventfd: a flag below changed
  bool room_ = false, stopping_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::size_t accepted_ = 0, connected_ = 0;
  std::thread thread_;
};

}  // namespace hya::platform::testing
