/*
 * A load-generating MQTT client over a non-blocking Unix socket, driven by one thread per call.
 * Connect dials with retries, then sends CONNECT and, for a receiving role, SUBSCRIBE, blocking in
 * flush and awaitPacket until each acknowledgement or a deadline. Run then loops: queue due
 * PUBLISH packets into out_, write what the socket takes, poll bounded by the poll slice or the
 * next paced send, and feed whole packets from the read buffer to handle, which matches PUBACKs
 * against inFlight_ and records payloads in the ledger. The first error is kept in error_ and ends
 * every loop; a failing client raises the shared abort flag.
 */
#include "client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "payload.hpp"

namespace mqttload {
namespace {

// Caps how far queueDueMessages runs ahead of the socket; writeSome also compacts out_ once this
// many bytes have gone out.
constexpr std::size_t kBatchBytes = 64 * 1024;  // queued PUBLISH bytes at most, per write
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::int64_t kPollSliceNs = 100'000'000;  // abort and the deadlines are checked this often

std::int64_t toNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Ids cycle through 1..65535 and skip 0: seq 0 gives 1, seq 65534 gives 65535, seq 65535 gives 1
// again.
std::uint16_t packetIdOf(std::uint64_t seq) { return static_cast<std::uint16_t>(seq % 65535 + 1); }

// Waits for events on fd for at most waitNs; the revents, 0 on time-out.
short waitFor(int fd, short events, std::int64_t waitNs) {
  pollfd p{fd, events, 0};
  // Long waits are cut to one slice so that callers recheck abort and deadlines; a negative wait,
  // such as a paced send already due, becomes a non-blocking poll.
  const std::int64_t ns = std::clamp<std::int64_t>(waitNs, 0, kPollSliceNs);
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A failed or interrupted ppoll reads as a time-out; every caller loops and checks its deadline
  // again.
  return ppoll(&p, 1, &ts, nullptr) > 0 ? p.revents : 0;
}

}  // namespace

std::int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// in_ starts at two read chunks; the ledger expects deliveries only for a receiving role;
// inFlight_ has one flag per possible packet id.
Client::Client(const Options& o, Role role, std::string clientId, std::string user, std::string pass, std::uint32_t run)
    : o_(o), role_(role), clientId_(std::move(clientId)), user_(std::move(user)), pass_(std::move(pass)), run_(run),
      in_(2 * kReadChunk), ledger_(role.receives ? static_cast<std::uint32_t>(o.pubs) : 0, o.count), inFlight_(65536) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the first failure is kept, so the report names the cause rather than its consequences.
void Client::fail(std::string what) {
  if (error_.empty()) error_ = clientId_ + ": " + std::move(what);
}

bool Client::Connect() {
  const std::int64_t deadline = MonotonicNs() + toNs(o_.connectTimeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (o_.socketPath.size() >= sizeof addr.sun_path) {
    fail("socket path too long");
    return false;
  }
  // Copies the terminating NUL too; the length check above leaves room for it.
  std::memcpy(addr.sun_path, o_.socketPath.c_str(), o_.socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  // A full listen queue refuses a non-blocking connect with EAGAIN: try again until the deadline.
  while (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if ((errno != EAGAIN && errno != EINTR) || MonotonicNs() > deadline) {
      fail("connect " + o_.socketPath + ": " + std::strerror(errno));
      return false;
    }
    ::usleep(5000);
  }
  AppendConnect(out_, clientId_, user_, pass_);
  if (!flush(deadline)) return false;
  auto connack = awaitPacket(kConnack, deadline, "CONNACK");
  if (!connack) return false;
  // body[1] is the CONNACK return code, where 0 means accepted.
  if (connack->body.size() < 2 || connack->body[1] != 0) {
    fail("login refused, CONNACK return code " +
         std::to_string(connack->body.size() < 2 ? -1 : static_cast<std::uint8_t>(connack->body[1])));
    return false;
  }
  if (!role_.receives) return true;
  AppendSubscribe(out_, 1, o_.topic, role_.subscribeQos);
  if (!flush(deadline)) return false;
  auto suback = awaitPacket(kSuback, deadline, "SUBACK");
  if (!suback) return false;
  // body[2] is the first granted QoS, after the two-byte packet id; 0x80 is the refusal code.
  if (suback->body.size() < 3 || static_cast<std::uint8_t>(suback->body[2]) == 0x80) {
    fail("SUBSCRIBE refused");
    return false;
  }
  return true;
}

void Client::Run(std::int64_t startNs, std::int64_t hardDeadlineNs, std::atomic<bool>& abort) {
  startNs_ = startNs;
  lastMoveNs_ = MonotonicNs();
  const std::int64_t idleNs = toNs(o_.idleTimeout);
  while (error_.empty() && !done() && !abort.load(std::memory_order_relaxed)) {
    const std::int64_t now = MonotonicNs();
    if (now > hardDeadlineNs) {
      fail("timed out after " + std::to_string(o_.timeout) + " s");
      break;
    }
    if (now - lastMoveNs_ > idleNs) {
      fail("stalled: nothing moved for " + std::to_string(o_.idleTimeout) + " s (received " +
           std::to_string(ledger_.Distinct()) + " of " + std::to_string(ledger_.Expected()) + ", sent " +
           std::to_string(sent_) + ", acked " + std::to_string(acked_) + ")");
      break;
    }
    queueDueMessages(now);
    if (!writeSome()) break;
    const bool pending = outPos_ < out_.size();
    const bool canSend = role_.publisher && sent_ < o_.count && (o_.qos == 0 || inFlightCount_ < o_.window);
    std::int64_t waitNs = kPollSliceNs;
    // A paced publisher sleeps until the next message's scheduled time; an unpaced one with
    // nothing left to write polls without waiting, so the next round queues more at once.
    if (canSend && o_.rate > 0) waitNs = scheduledNs(static_cast<std::uint32_t>(sent_)) - now;
    else if (canSend && !pending) waitNs = 0;
    const short ev = waitFor(fd_, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), waitNs);
    if (ev & (POLLIN | POLLHUP | POLLERR)) {
      if (!readSome()) break;
      handleBuffered(MonotonicNs());
    }
  }
  // Raising abort makes every other client's Run loop stop too.
  if (!error_.empty()) abort.store(true);
  // The last PUBACKs of a receiver still go out, so that the broker sees every delivery acknowledged.
  if (error_.empty() && !flush(std::min(hardDeadlineNs, MonotonicNs() + idleNs))) abort.store(true);
}

void Client::Disconnect() {
  if (fd_ < 0) return;
  // DISCONNECT is added only when no earlier packet is partly written; otherwise the socket is
  // just closed.
  if (outPos_ == out_.size()) {
    AppendDisconnect(out_);
    (void)flush(MonotonicNs() + 1'000'000'000);  // a broker that does not take it is closed on anyway
  }
  ::close(fd_);
  fd_ = -1;
}

bool Client::done() const {
  // A QoS 0 publisher counts as published once its buffer is fully written; QoS 1 needs a PUBACK
  // for every message.
  const bool published = !role_.publisher ||
                         (sent_ == o_.count && (o_.qos == 0 ? outPos_ == out_.size() : acked_ == o_.count));
  return published && (!role_.receives || ledger_.Complete());
}

std::int64_t Client::scheduledNs(std::uint32_t seq) const {
  // For example, at rate 1000 message 250 is due 250 ms after startNs_.
  return startNs_ + static_cast<std::int64_t>(static_cast<double>(seq) * 1e9 / o_.rate);
}

void Client::queueDueMessages(std::int64_t nowNs) {
  if (!role_.publisher) return;
  // Stops at the message count, at a batch of unwritten bytes, or when the window of
  // unacknowledged QoS 1 messages is full.
  while (sent_ < o_.count && out_.size() - outPos_ < kBatchBytes && (o_.qos == 0 || inFlightCount_ < o_.window)) {
    const auto seq = static_cast<std::uint32_t>(sent_);
    // Paced messages carry their scheduled time, so a broker that holds the publisher back shows in the latency.
    std::int64_t stampNs = MonotonicNs();
    if (o_.rate > 0) {
      stampNs = scheduledNs(seq);
      // A message not yet due ends the batch, since later ones are due later still.
      if (stampNs > nowNs) break;
    }
    const std::uint16_t id = packetIdOf(seq);
    AppendPublishHeader(out_, o_.topic, o_.size, o_.qos, id);
    AppendPayload(out_, Stamp{run_, *role_.publisher, seq, stampNs}, o_.size);
    if (o_.qos == 1) {
      inFlight_[id] = true;
      ++inFlightCount_;
    }
    ++sent_;
  }
}

bool Client::writeSome() {
  while (outPos_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<std::size_t>(n);
      lastMoveNs_ = MonotonicNs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    fail(std::string("write: ") + std::strerror(errno));
    return false;
  }
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
    // A QoS 0 publisher is done when its last message is written (a later DISCONNECT does not count).
    if (role_.publisher && o_.qos == 0 && sent_ == o_.count && !allWritten_) {
      allWritten_ = true;
      // Taking the maximum keeps the latest of the publishing and receiving completion times.
      doneNs_ = std::max(doneNs_, lastMoveNs_);
    }
  } else if (outPos_ >= kBatchBytes) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  return true;
}

bool Client::readSome() {
  // An empty buffer rewinds without copying; otherwise, when less than a chunk of space is left,
  // the unread bytes move to the front, and the buffer grows only if a partial packet still leaves
  // too little room.
  if (inHead_ == inTail_) {
    inHead_ = inTail_ = 0;
  } else if (in_.size() - inTail_ < kReadChunk) {
    std::memmove(in_.data(), in_.data() + inHead_, inTail_ - inHead_);
    inTail_ -= inHead_;
    inHead_ = 0;
    if (in_.size() - inTail_ < kReadChunk) in_.resize(inTail_ + kReadChunk);  // a packet larger than the buffer
  }
  const ssize_t n = ::recv(fd_, in_.data() + inTail_, in_.size() - inTail_, 0);
  if (n > 0) {
    inTail_ += static_cast<std::size_t>(n);
    lastMoveNs_ = MonotonicNs();
    return true;
  }
  // EAGAIN and EINTR mean nothing was read yet, not a failure.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  fail(n == 0 ? std::string("connection closed by the broker") : std::string("read: ") + std::strerror(errno));
  return false;
}

void Client::handleBuffered(std::int64_t nowNs) {
  const std::string_view data(in_.data(), inTail_);
  while (error_.empty()) {
    // Next advances inHead_ past each whole packet; a partial one stays in the buffer for the next
    // read.
    auto p = splitter_.Next(data, inHead_);
    if (!p) break;
    handle(*p, nowNs);
  }
  if (splitter_.malformed) fail("malformed packet from the broker");
}

void Client::handle(const Packet& p, std::int64_t nowNs) {
  if (p.type == kPuback) {
    const auto id = PacketId(p);
    // A PUBACK must match an id still flagged in flight, so a duplicate or unexpected one fails
    // the run.
    if (!role_.publisher || o_.qos != 1 || !id || !inFlight_[*id]) {
      fail("PUBACK for no PUBLISH in flight");
      return;
    }
    inFlight_[*id] = false;
    --inFlightCount_;
    if (++acked_ == o_.count) doneNs_ = std::max(doneNs_, nowNs);
    return;
  }
  if (p.type != kPublish) return;  // SUBACK, PINGRESP and the like carry nothing to check
  const auto m = ParsePublish(p);
  if (!m) {
    fail("malformed PUBLISH");
    return;
  }
  // Every QoS 1 PUBLISH is acknowledged, even for a role that does not receive; the PUBACK leaves
  // with the next write.
  if (m->qos == 1) AppendPuback(out_, m->id);
  if (!role_.receives) return;
  if (m->topic != o_.topic) {
    ledger_.RecordForeign();
    return;
  }
  // The prior state ensures doneNs_ is set only by the delivery that completes the ledger.
  const bool wasComplete = ledger_.Complete();
  ledger_.Record(ReadPayload(m->payload, run_, o_.size), m->qos, nowNs);
  if (!ledger_.Fault().empty()) fail(ledger_.Fault());
  if (!wasComplete && ledger_.Complete()) doneNs_ = std::max(doneNs_, nowNs);
}

std::optional<Packet> Client::awaitPacket(std::uint8_t type, std::int64_t deadlineNs, const char* what) {
  for (;;) {
    const std::string_view data(in_.data(), inTail_);
    // Packets of other types that arrive while waiting, such as an early PUBLISH, go through
    // handle instead of being dropped.
    while (auto p = splitter_.Next(data, inHead_)) {
      if (p->type == type) return p;
      handle(*p, MonotonicNs());
    }
    if (splitter_.malformed) fail("malformed packet from the broker");
    if (!error_.empty()) return std::nullopt;
    const std::int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) {
      fail(std::string("no ") + what + " within " + std::to_string(o_.connectTimeout) + " s");
      return std::nullopt;
    }
    // A time-out from waitFor loops back to the deadline check; only a failed read ends the wait.
    if (waitFor(fd_, POLLIN, left) && !readSome()) return std::nullopt;
  }
}

bool Client::flush(std::int64_t deadlineNs) {
  for (;;) {
    if (!writeSome()) return false;
    if (outPos_ == out_.size()) return true;
    const std::int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) {
      fail("write timed out");
      return false;
    }
    (void)waitFor(fd_, POLLOUT, left);  // woken or not, the next write shows where things stand
  }
}

}  // namespace mqttload
