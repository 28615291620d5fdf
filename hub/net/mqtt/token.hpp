// Acknowledgements of QoS 1 messages, and the packet ids of stored messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "async/context.hpp"
#include "async/error.hpp"
#include "async/feeder.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"

namespace hya::mqtt {

// Something to complete when a stored message ends: acknowledged (no error),
// evicted, overwritten or given up (the reason).
class Acknowledgement {
 public:
  virtual ~Acknowledgement() = default;
  virtual void complete(Error err) = 0;
};

// The acknowledgement a publisher hands to its caller; it completes once.
class Token final : public Acknowledgement {
 public:
  Token();
  // A token that is complete from the start, with err.
  static std::shared_ptr<Token> Completed(Error err);

  void complete(Error err) override;
  // Ends when the token completes.
  Context Done() const { return done_; }
  // The recorded error; none while pending.
  Error Err() const;
  // The token's error once it completes, or the context's error if ctx ends first.
  Task<Error> Wait(Context ctx) const;

 private:
  mutable std::mutex mu_;
  Context done_;
  CancelFunc set_;
  bool complete_ = false;
  Error err_;
};

// End-to-end acknowledgement of one published QoS 1 message: once every
// receiver of the routing table has completed it, the publisher's packet id
// goes into the publisher's acknowledgement queue, whose client loop writes the
// PUBACK. Completing never blocks: the publisher's feeder keeps the id in its
// backlog while that queue is full, and drops it once the publisher has gone.
class ackToken final : public Acknowledgement {
 public:
  ackToken(int count, std::uint16_t id, std::shared_ptr<Feeder<std::uint16_t>> acks)
      : count_(count), id_(id), acks_(std::move(acks)) {}
  void complete(Error err) override;

 private:
  std::mutex mu_;
  int count_;
  std::uint16_t id_;
  std::shared_ptr<Feeder<std::uint16_t>> acks_;
  Error err_;  // the last error given; kept, not reported further
};

// The packet id for the next stored message: 3, 4, ..., 65535, 3, ...; process-wide.
std::uint16_t nextTextId();

}  // namespace hya::mqtt
