#include "net/mqtt/outbox.hpp"

#include "net/mqtt/server.hpp"

namespace hya::mqtt {

namespace {

// The most packets, and about the most bytes, that one write to a client gathers.
constexpr std::size_t kBatchPackets = 256;
constexpr std::size_t kBatchBytes = 64 * 1024;

// The kicks deferred on this thread: the open batch's list, if any.
thread_local std::vector<std::shared_ptr<Outbox>>* deferred = nullptr;

}  // namespace

std::shared_ptr<Outbox> Outbox::Make(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh,
                                     std::shared_ptr<Queue<std::uint16_t>> acksCh, std::shared_ptr<TaskGroup> tasks,
                                     Client client, LogFunc log) {
  std::shared_ptr<Outbox> o(new Outbox(std::move(conn), std::move(sendCh), std::move(acksCh), std::move(client), std::move(log)));
  // What a backlog moves into a queue is written like what routing put there.
  auto kick = [weak = std::weak_ptr<Outbox>(o)] {
    if (auto self = weak.lock()) self->kick();
  };
  o->sendFeed_ = std::make_shared<Feeder<mqttio::Text>>(o->sendCh_, tasks, kick);
  o->acksFeed_ = std::make_shared<Feeder<std::uint16_t>>(o->acksCh_, tasks, kick);
  return o;
}

Outbox::Outbox(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh, std::shared_ptr<Queue<std::uint16_t>> acksCh,
               Client client, LogFunc log)
    : conn_(std::move(conn)), enc_(*conn_), sendCh_(std::move(sendCh)), acksCh_(std::move(acksCh)),
      handed_(std::make_shared<Queue<bool>>(1)), client_(std::move(client)), log_(std::move(log)) {}

bool Outbox::Offer(mqttio::Text m) {
  if (!sendCh_->TrySend(m)) return false;
  kick();
  return true;
}

void Outbox::Put(mqttio::Text m) { (void)sendFeed_->Put(std::move(m)); /* false: the client has gone */ }

void Outbox::kick() {
  if (deferred) {
    for (const auto& o : *deferred)
      if (o.get() == this) return;
    deferred->push_back(shared_from_this());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (writer_ != Writer::kIdle) return;  // the writer at work takes the item before it lets go
    writer_ = Writer::kRouter;
  }
  writeNow();
}

void Outbox::writeNow() {
  for (;;) {
    if (!gather()) {
      if (release()) return;
      continue;
    }
    auto all = enc_.TryFlush();
    if (all && *all) {
      sent({});
      continue;
    }
    if (!all) {
      sent(all.error());
      failed_ = all.error();
    }
    handToLoop();
    return;
  }
}

bool Outbox::gather() {
  while (gathered_.size() < kBatchPackets && enc_.Gathered() < kBatchBytes) {
    if (auto t = sendCh_->TryReceive()) {
      enc_.AddPublish(t->QoS == 1 ? 0x02 : 0, *t);
      gathered_.push_back({std::move(*t), false});
    } else if (auto id = acksCh_->TryReceive()) {
      enc_.AddPuback(*id);
      gathered_.push_back({mqttio::Text{.Id = *id}, true});
    } else {
      break;
    }
  }
  return !gathered_.empty();
}

bool Outbox::release() {
  std::lock_guard lock(mu_);
  if (writer_ == Writer::kEnded) return true;
  if (sendCh_->Size() > 0 || acksCh_->Size() > 0) return false;
  if (wanted_ && writer_ == Writer::kRouter) handLocked();
  else writer_ = Writer::kIdle;
  return true;
}

void Outbox::handToLoop() {
  std::lock_guard lock(mu_);
  handLocked();
}

void Outbox::handLocked() {
  if (writer_ == Writer::kEnded) return;
  writer_ = Writer::kLoop;
  wanted_ = false;
  bool turn = true;
  (void)handed_->TrySend(turn);  // room for one: the loop takes each turn before the next can come
}

bool Outbox::Claim() {
  std::lock_guard lock(mu_);
  switch (writer_) {
    case Writer::kIdle: writer_ = Writer::kLoop; return true;
    case Writer::kLoop: (void)handed_->TryReceive(); return true;  // handed over while the loop was busy
    case Writer::kRouter: wanted_ = true; return false;
    case Writer::kEnded: return true;
  }
  return true;
}

Task<Error> Outbox::FinishHanded() {
  if (failed_) co_return failed_;
  if (gathered_.empty()) co_return Error{};
  Error err = co_await enc_.Flush();
  sent(err);
  co_return err;
}

Task<Error> Outbox::WriteAll() {
  if (Error e = co_await FinishHanded()) co_return e;
  for (;;) {
    if (gathered_.empty() && !gather()) {
      if (release()) co_return Error{};
      continue;
    }
    Error err = co_await enc_.Flush();
    sent(err);
    if (err) co_return err;
  }
}

void Outbox::End() {
  std::lock_guard lock(mu_);
  writer_ = Writer::kEnded;
}

void Outbox::sent(const Error& failed) {
  if (!failed && client_.idle.count()) conn_->SetDeadline(Clock::now() + client_.idle);
  for (const Outgoing& o : gathered_) {
    const mqttio::Text& t = o.text;
    if (o.ack) {
      if (failed) log("{} < puback[{:04x}] (failed: {})", client_.id, t.Id, failed);
      else log("{} < puback[{:04x}]", client_.id, t.Id);
      continue;
    }
    if (failed) {
      if (t.QoS == 1) log("{} < qos1[{:04x}] {} (failed: {})", client_.id, t.Id, t.Topic, failed);
      else log("{} < qos0 {} (failed: {})", client_.id, t.Topic, failed);
      continue;
    }
    client_.stats->receive->Record(static_cast<double>(t.Topic.size() + t.Body.size()));
    if (t.QoS == 1) log("{} < qos1[{:04x}] {}", client_.id, t.Id, t.Topic);
    else log("{} < qos0 {}", client_.id, t.Topic);
  }
  gathered_.clear();
}

Outbox::Batch::Batch() {
  if (deferred) return;
  deferred = &kicked_;
  outermost_ = true;
}

Outbox::Batch::~Batch() {
  if (!outermost_) return;
  deferred = nullptr;
  for (const auto& o : kicked_) o->kick();
}

}  // namespace hya::mqtt
