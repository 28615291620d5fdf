/*
 * Relays each accepted Unix-socket connection to the broker using two threads. Bytes from the
 * client pass through unchanged. Bytes from the broker are split into MQTT packets, and each
 * PUBLISH goes through spoil, which counts PUBLISHes over all connections under mu_ and applies
 * the fault at the at-th one. The destructor stops the accept loop before touching threads_ and
 * fds_, so neither grows while it shuts the sockets down and joins.
 */
#include "fault_relay.hpp"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "wire.hpp"

namespace mqttload {
namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed address and the size limit keep sun_path terminated; a longer path is cut short.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error instead of raising SIGPIPE; partial
    // sends loop, and a zero count is treated as failure.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FaultRelay::FaultRelay(std::string listenPath, std::string brokerPath, Fault fault, int at)
    : brokerPath_(std::move(brokerPath)), fault_(fault), at_(at) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = addressOf(listenPath);
  ::unlink(listenPath.c_str());
  // On a bind or listen failure, listener_ stays -1 and no acceptor thread starts, so the
  // destructor has nothing to join.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultRelay::~FaultRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down rather than closing wakes every recv blocked in a relay thread; the
    // descriptors are closed only after the joins, so their numbers cannot be reused meanwhile.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void FaultRelay::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms poll lets the loop notice stop_ within that time.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int broker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = addressOf(brokerPath_);
    // When the broker cannot be reached, the client side is shut down, so both threads of this
    // pair end at their first recv.
    if (::connect(broker, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::shutdown(client, SHUT_RDWR);
    std::lock_guard lock(mu_);
    fds_.insert(fds_.end(), {client, broker});
    threads_.emplace_back([this, client, broker] { toBroker(client, broker); });
    threads_.emplace_back([this, client, broker] { toClient(broker, client); });
  }
}

void FaultRelay::toBroker(int from, int to) {
  char buf[65536];
  for (ssize_t n; (n = ::recv(from, buf, sizeof buf, 0)) > 0;)
    if (!writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  ::shutdown(to, SHUT_RDWR);
}

void FaultRelay::toClient(int from, int to) {
  std::string in;
  std::size_t pos = 0;
  PacketSplitter splitter;
  char buf[65536];
  for (ssize_t n; (n = ::recv(from, buf, sizeof buf, 0)) > 0;) {
    in.append(buf, static_cast<std::size_t>(n));
    std::size_t start = pos;
    std::string out;
    // start marks where the current packet begins; the bytes of an incomplete packet survive the
    // erase below and are completed by later reads.
    while (auto p = splitter.Next(in, pos)) {
      std::string packet = in.substr(start, pos - start);
      start = pos;
      // Only PUBLISH packets are counted and spoiled; every other packet type passes unchanged.
      if (p->type != kPublish) {
        out += packet;
        continue;
      }
      for (auto& piece : spoil(std::move(packet))) out += piece;
    }
    in.erase(0, start);
    pos = 0;
    if (!writeAll(to, out)) break;
  }
  ::shutdown(to, SHUT_RDWR);
}

std::vector<std::string> FaultRelay::spoil(std::string packet) {
  std::lock_guard lock(mu_);
  const int n = ++publishes_;
  // With kReorder and at_ = 100, the 100th PUBLISH is held, then the 101st is returned first,
  // followed by the held one.
  if (n == at_ + 1 && !held_.empty()) return {std::move(packet), std::exchange(held_, {})};
  if (n != at_) return {std::move(packet)};
  switch (fault_) {
    case Fault::kNone: return {std::move(packet)};
    case Fault::kDrop: return {};
    case Fault::kDuplicate: return {packet, packet};
    case Fault::kReorder: held_ = std::move(packet); return {};
    // Altering the packet's last byte makes the receiver's payload check fail.
    case Fault::kCorrupt: packet.back() = static_cast<char>(packet.back() ^ 0x5A); return {std::move(packet)};
  }
  return {std::move(packet)};
}

}  // namespace mqttload
