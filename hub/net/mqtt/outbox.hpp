// What goes out to one client: the messages and acknowledgement ids routed to
// it, in the order they were routed, and the answers to its requests ahead of
// them, written by one writer at a time.
//
// Routing never waits. An item goes into one of three bounded queues (a QoS 0
// message that finds its queue full is dropped; a QoS 1 copy or an id waits in
// a backlog; the client's reader waits for room for an answer), and then the
// outbox is kicked: when nobody is writing to the connection, the kicker becomes
// the writer and writes what the queues hold at once, on its own thread,
// without waiting. Whatever the connection does not take now is finished by a
// task of the client's, which waits for the socket and goes on until the queues
// are empty; a connection that keeps up never has one. The connection's own
// task holds the writer from the start, for the CONNACK and the resends.
//
// Each backlog is bounded: it holds at most as many items as its queue does,
// and QoS 1 copies of at most kBacklogBytes of topic and body in all. A client
// whose backlog is full is not keeping up: the item that does not fit is
// dropped and the client is disconnected (its stored copies are resent when it
// comes back).
//
// A kick made while a Batch is open on the thread waits for the batch's end,
// so that what one read of a publisher routes goes to each receiver in one
// write rather than one write per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/feeder.hpp"
#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/session.hpp"

namespace hya::mqtt {

struct meters;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Writes to conn what is routed into sendCh (messages) and acksCh (ids to
  // acknowledge) and the answers to the client's requests; finishing writes
  // and backlogs run in a group of the client's, made when first needed and
  // ended with parent too; the lines about what was sent go to log under
  // clientId, and what was delivered is counted on stats. Each write restarts
  // the connection's idle period, when it has one (idle not zero). The
  // connection's task holds the writer from the start.
  struct Client {
    std::string id;
    const meters* stats;
    Clock::duration idle{};
  };
  static std::shared_ptr<Outbox> Make(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh,
                                      std::shared_ptr<Queue<std::uint16_t>> acksCh, Context parent, Client client,
                                      LogFunc log);

  // The most bytes of topic and body that the QoS 1 copies in one client's backlog hold.
  static constexpr std::size_t kBacklogBytes = 8 << 20;

  // Routing, from any thread; none of these waits.
  // A QoS 0 message; false when the queue was full and it was dropped.
  bool Offer(mqttio::Text m);
  // A QoS 1 copy; it waits in the backlog while the queue is full. False when
  // it was dropped: the backlog was full (the client is disconnected), or the
  // client has gone.
  bool Put(mqttio::Text m);
  // Where the ids of the client's acknowledged messages go (for PUBACKs).
  std::shared_ptr<Feeder<std::uint16_t>> Acks() { return feeder(acksFeed_, acksCh_); }

  // The broker's answer to a request of the client's: SUBACK (QoS 0 granted to
  // each of its filters), UNSUBACK or PINGRESP, by the request's type.
  struct Answer {
    std::uint8_t request = 0;
    std::uint16_t id = 0;
    std::size_t filters = 0;  // of a SUBSCRIBE
  };
  // Queues an answer, to go out ahead of the queued messages, without waiting:
  // false when the answers' queue is full (a also stays as it was).
  bool TryAnswer(Answer& a);
  // The same, waiting for room: false once the connection's writing is over.
  Task<bool> WaitAnswer(Answer a);

  // The connection task's side, while it holds the writer (from the start).
  // The encoder of the connection, for its own writes.
  mqttio::Encoder& Encoder() { return encoder(); }
  // Writes what the queues hold until they are empty, then lets the writer go.
  // A failed write is returned (the writer is then kept: the connection is done).
  Task<Error> WriteAll();

  // The write that failed and ended the connection's writing (the connection
  // is closed then), if one did.
  Error Failed() const;
  // The connection's writing is over: kicks write nothing more.
  void End();
  // The connection is over: its tasks are cancelled and no more start. The
  // group to wait for, if one was ever made.
  std::shared_ptr<TaskGroup> EndTasks();

  // While a batch is open on a thread, the outboxes kicked on that thread are
  // written when the outermost batch ends. Nothing that waits may run inside.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    std::vector<std::shared_ptr<Outbox>> kicked_;
    bool outermost_ = false;
  };

 private:
  // Who writes: nobody, a router on its own thread, a task (the connection's,
  // or one finishing what a router could not), or nobody ever again.
  enum class Writer { kIdle, kRouter, kTask, kEnded };
  struct Outgoing {
    enum Kind { kMessage, kPuback, kAnswer };
    Kind kind;
    mqttio::Text text;      // a message; the id of a PUBACK or an answer
    std::uint8_t request;  // of an answer
  };

  Outbox(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh, std::shared_ptr<Queue<std::uint16_t>> acksCh,
         Context parent, Client client, LogFunc log);

  // An item went into a queue: it is written now, at the batch's end, or by whoever is writing.
  void kick();
  // As the router's writer: writes without waiting until the queues are empty
  // or the connection takes no more, which leaves the rest to a task.
  void writeNow();
  static Task<> finish(std::shared_ptr<Outbox> self);
  // The feeder of q, made when first needed: a client that is only ever sent
  // QoS 0 messages, or nothing, never has one.
  template <class T>
  std::shared_ptr<Feeder<T>> feeder(std::shared_ptr<Feeder<T>>& slot, const std::shared_ptr<Queue<T>>& q,
                                    typename Feeder<T>::CostFunc cost = {}) {
    std::lock_guard lock(mu_);
    if (!slot) {
      // What a backlog moves into a queue is written like what routing put there.
      auto fed = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->kick();
      };
      auto full = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->overflowed();
      };
      const typename Feeder<T>::Bound bound{std::max<std::size_t>(1, q->Capacity()), kBacklogBytes};
      slot = std::make_shared<Feeder<T>>(q, tasksLocked(), fed, bound, std::move(cost), full);
    }
    return slot;
  }
  // A backlog is full: the client is disconnected, with a line saying so.
  void overflowed();
  // The client's group, made when first needed (mu_ held); one made after
  // EndTasks is cancelled at once, so nothing starts in it.
  std::shared_ptr<TaskGroup> tasksLocked();
  // Moves what the queues hold into the encoder's batch, up to a batch's
  // limits; false when nothing is gathered.
  bool gather();
  // Lets the writer go; false (the writer kept) when something was routed meanwhile.
  bool release();
  // A write failed: the connection's writing is over and the connection is closed.
  void fail(const Error& e);
  // Logs and counts the gathered items as written (or failed), and forgets them.
  void sent(const Error& failed);
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... a) {
    if (log_) log_(fmt::format(f, std::forward<A>(a)...));
  }

  // The encoder, made at the first write: a client that is never written to holds none.
  mqttio::Encoder& encoder() {
    if (!enc_) enc_ = std::make_unique<mqttio::Encoder>(*conn_);
    return *enc_;
  }

  std::shared_ptr<Stream> conn_;
  std::unique_ptr<mqttio::Encoder> enc_;  // only the writer touches it
  std::shared_ptr<Queue<mqttio::Text>> sendCh_;
  std::shared_ptr<Queue<std::uint16_t>> acksCh_;
  Queue<Answer> answers_;
  const Context parent_;
  const Client client_;
  LogFunc log_;

  mutable std::mutex mu_;
  std::shared_ptr<Feeder<mqttio::Text>> sendFeed_;  // guarded by mu_
  std::shared_ptr<Feeder<std::uint16_t>> acksFeed_;  // guarded by mu_
  std::shared_ptr<TaskGroup> tasks_;                 // guarded by mu_
  bool tasksEnded_ = false;                          // guarded by mu_
  bool overflowed_ = false;                          // guarded by mu_
  Writer writer_ = Writer::kTask;  // guarded by mu_
  Error failed_;                   // guarded by mu_
  // Only the writer touches this.
  std::vector<Outgoing> gathered_;  // in the encoder's batch, not yet logged
};

}  // namespace hya::mqtt
