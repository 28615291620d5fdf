// What goes out to one client: the messages and acknowledgement ids routed to
// it, in the order they were routed, written by one writer at a time.
//
// Routing never waits. An item goes into one of two bounded queues (a QoS 0
// message that finds its queue full is dropped; a QoS 1 copy or an id waits in
// a backlog), and then the outbox is kicked: when nobody is writing to the
// connection, the kicker becomes the writer and writes what the queues hold at
// once, on its own thread, without waiting. Whatever the connection does not
// take now is handed to the client's loop, which finishes it, waiting for the
// socket, and goes on until the queues are empty. The loop also takes the
// writer for its own answers (CONNACK, resends, SUBACK, PINGRESP, ...).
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
  // acknowledge); backlogs run in tasks; the lines about what was sent go to
  // log under clientId, and what was delivered is counted on stats. Each write
  // restarts the connection's idle period, when it has one (idle not zero).
  // The loop holds the writer from the start.
  struct Client {
    std::string id;
    const meters* stats;
    Clock::duration idle{};
  };
  static std::shared_ptr<Outbox> Make(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh,
                                      std::shared_ptr<Queue<std::uint16_t>> acksCh, std::shared_ptr<TaskGroup> tasks,
                                      Client client, LogFunc log);

  // Routing, from any thread; none of these waits.
  // A QoS 0 message; false when the queue was full and it was dropped.
  bool Offer(mqttio::Text m);
  // A QoS 1 copy; it waits in the backlog while the queue is full.
  void Put(mqttio::Text m);
  // Where the ids of the client's acknowledged messages go (for PUBACKs).
  const std::shared_ptr<Feeder<std::uint16_t>>& Acks() const { return acksFeed_; }

  // The client loop's side.
  // Receives once for each time the writer is handed to the loop.
  Queue<bool>& Handed() { return *handed_; }
  // Takes the writer for the loop: false when another thread is writing now,
  // which hands it to the loop (through Handed) as soon as it is done.
  bool Claim();
  // The encoder of the connection, for the loop's answers while it holds the
  // writer, after FinishHanded.
  mqttio::Encoder& Encoder() { return enc_; }
  // With the writer held: finishes a write that was handed over part way, so
  // that nothing else goes out in the middle of its packets; the error of a
  // write that failed.
  Task<Error> FinishHanded();
  // With the writer held: finishes a write that was handed over, writes what
  // the queues hold until they are empty, then lets the writer go. A failed
  // write is returned (the writer is then kept: the connection is done).
  Task<Error> WriteAll();
  // The connection's writing is over: kicks write nothing more.
  void End();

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
  enum class Writer { kIdle, kRouter, kLoop, kEnded };
  struct Outgoing {
    mqttio::Text text;
    bool ack = false;
  };

  Outbox(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh, std::shared_ptr<Queue<std::uint16_t>> acksCh,
         Client client, LogFunc log);

  // An item went into a queue: it is written now, at the batch's end, or by whoever is writing.
  void kick();
  // As the router's writer: writes without waiting until the queues are empty
  // or the connection takes no more, which hands the rest to the loop.
  void writeNow();
  // Moves what the queues hold into the encoder's batch, up to a batch's
  // limits; false when nothing is gathered.
  bool gather();
  // Lets the writer go, or hands it to the loop that asked for it; false (the
  // writer kept) when something was routed meanwhile.
  bool release();
  void handToLoop();
  void handLocked();  // with mu_ held
  // Logs and counts the gathered items as written (or failed), and forgets them.
  void sent(const Error& failed);
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... a) {
    if (log_) log_(fmt::format(f, std::forward<A>(a)...));
  }

  std::shared_ptr<Stream> conn_;
  mqttio::Encoder enc_;
  std::shared_ptr<Queue<mqttio::Text>> sendCh_;
  std::shared_ptr<Queue<std::uint16_t>> acksCh_;
  std::shared_ptr<Feeder<mqttio::Text>> sendFeed_;
  std::shared_ptr<Feeder<std::uint16_t>> acksFeed_;
  std::shared_ptr<Queue<bool>> handed_;
  const Client client_;
  LogFunc log_;

  std::mutex mu_;
  Writer writer_ = Writer::kLoop;  // guarded by mu_
  bool wanted_ = false;            // the loop waits for the writer; guarded by mu_
  // Only the writer touches these.
  std::vector<Outgoing> gathered_;  // in the encoder's batch, not yet logged
  Error failed_;                    // a write of the router's failed: the loop ends the connection
};

}  // namespace hya::mqtt
