#include "net/mqtt/outbox.hpp"

#include "log/bounded.hpp"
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
                                     std::shared_ptr<Queue<std::uint16_t>> acksCh, Context parent, Client client,
                                     LogFunc log) {
  return std::shared_ptr<Outbox>(
      new Outbox(std::move(conn), std::move(sendCh), std::move(acksCh), std::move(parent), std::move(client), std::move(log)));
}

// The answers' queue has room for one at least: a writer that finds it empty
// never has to wait for a reader's answer to land.
Outbox::Outbox(StreamPtr conn, std::shared_ptr<Queue<mqttio::Text>> sendCh, std::shared_ptr<Queue<std::uint16_t>> acksCh,
               Context parent, Client client, LogFunc log)
    : conn_(std::move(conn)), sendCh_(std::move(sendCh)), acksCh_(std::move(acksCh)),
      answers_(std::max<std::size_t>(1, acksCh_->Capacity())), parent_(std::move(parent)), client_(std::move(client)),
      log_(std::move(log)) {}

std::shared_ptr<TaskGroup> Outbox::tasksLocked() {
  if (!tasks_) {
    tasks_ = std::make_shared<TaskGroup>(parent_);
    if (tasksEnded_) tasks_->Cancel();
  }
  return tasks_;
}

std::shared_ptr<TaskGroup> Outbox::EndTasks() {
  std::shared_ptr<TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    tasksEnded_ = true;
    tasks = tasks_;
  }
  if (tasks) tasks->Cancel();
  return tasks;
}

bool Outbox::Offer(mqttio::Text m) {
  if (!sendCh_->TrySend(m)) return false;
  kick();
  return true;
}

bool Outbox::Put(mqttio::Text m) {
  // Until a copy first finds the queue full there is no backlog to keep the
  // order with: the copy goes straight into the queue. (One publisher's copies
  // are routed one after another, so none of them can pass the first that
  // met a full queue.)
  bool landed = false;
  {
    std::lock_guard lock(mu_);
    landed = !sendFeed_ && sendCh_->TrySend(m);
  }
  if (landed) {
    kick();
    return true;
  }
  auto cost = [](const mqttio::Text& t) { return t.Topic.size() + t.Body.size(); };
  return feeder(sendFeed_, sendCh_, cost)->Put(std::move(m));
}

void Outbox::overflowed() {
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || writer_ == Writer::kEnded) return;  // said once; a connection already over stays quiet
    overflowed_ = true;
  }
  log("{} < (backlog full: disconnected)", log::Bounded(client_.id));
  (void)conn_->Close();  // the connection's task sees the end and ends the writing
}

bool Outbox::TryAnswer(Answer& a) {
  if (!answers_.TrySend(a)) return false;
  kick();
  return true;
}

Task<bool> Outbox::WaitAnswer(Answer a) {
  const bool queued = co_await answers_.Send(a);
  if (queued) kick();
  co_return queued;
}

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
    auto all = encoder().TryFlush();
    if (all && *all) {
      sent({});
      continue;
    }
    if (!all) {
      sent(all.error());
      fail(all.error());
      return;
    }
    std::shared_ptr<TaskGroup> tasks;
    {
      std::lock_guard lock(mu_);
      if (writer_ == Writer::kEnded) return;
      writer_ = Writer::kTask;
      tasks = tasksLocked();
    }
    // Started with no lock of ours held: the task may run at once on this thread.
    if (!tasks->Spawn("mqtt writer", finish(shared_from_this()))) End();  // the connection is ending
    return;
  }
}

Task<> Outbox::finish(std::shared_ptr<Outbox> self) {
  if (Error e = co_await self->WriteAll()) self->fail(e);
}

bool Outbox::gather() {
  while (gathered_.size() < kBatchPackets && (!enc_ || enc_->Gathered() < kBatchBytes)) {
    // Answers first: a PINGRESP must not wait behind a slow receiver's backlog.
    if (auto a = answers_.TryReceive()) {
      switch (a->request) {
        case mqttio::SUBSCRIBE: encoder().AddSuback(a->id, std::string(a->filters, '\0')); break;
        case mqttio::UNSUBSCRIBE: encoder().AddUnsuback(a->id); break;
        default: encoder().AddPong(); break;
      }
      gathered_.push_back({Outgoing::kAnswer, mqttio::Text{.Id = a->id}, a->request});
    } else if (auto t = sendCh_->TryReceive()) {
      encoder().AddPublish(t->QoS == 1 ? 0x02 : 0, *t);
      gathered_.push_back({Outgoing::kMessage, std::move(*t), 0});
    } else if (auto id = acksCh_->TryReceive()) {
      encoder().AddPuback(*id);
      gathered_.push_back({Outgoing::kPuback, mqttio::Text{.Id = *id}, 0});
    } else {
      break;
    }
  }
  return !gathered_.empty();
}

bool Outbox::release() {
  std::lock_guard lock(mu_);
  if (writer_ == Writer::kEnded) return true;
  if (sendCh_->Size() > 0 || acksCh_->Size() > 0 || answers_.Size() > 0) return false;
  writer_ = Writer::kIdle;
  return true;
}

Task<Error> Outbox::WriteAll() {
  // A write left part way is finished first: nothing else goes out in the middle of its packets.
  for (;;) {
    if (gathered_.empty() && !gather()) {
      if (release()) co_return Error{};
      continue;
    }
    Error err = co_await encoder().Flush();
    sent(err);
    if (err) co_return err;
  }
}

void Outbox::fail(const Error& e) {
  {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = e;
  }
  End();
  (void)conn_->Close();  // the reader sees the end; a connection closed already stays so
}

Error Outbox::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void Outbox::End() {
  {
    std::lock_guard lock(mu_);
    writer_ = Writer::kEnded;
  }
  answers_.Close();  // a reader waiting for room lets go
}

void Outbox::sent(const Error& failed) {
  if (!failed && client_.idle.count()) conn_->SetDeadline(Clock::now() + client_.idle);
  for (const Outgoing& o : gathered_) {
    const mqttio::Text& t = o.text;
    switch (o.kind) {
      case Outgoing::kAnswer:
        if (failed) log("external error: {}: {}", o.request, failed);
        continue;
      case Outgoing::kPuback:
        if (failed) log("{} < puback[{:04x}] (failed: {})", log::Bounded(client_.id), t.Id, failed);
        else log("{} < puback[{:04x}]", log::Bounded(client_.id), t.Id);
        continue;
      case Outgoing::kMessage: break;
    }
    if (failed) {
      if (t.QoS == 1) log("{} < qos1[{:04x}] {} (failed: {})", log::Bounded(client_.id), t.Id, log::Bounded(t.Topic), failed);
      else log("{} < qos0 {} (failed: {})", log::Bounded(client_.id), log::Bounded(t.Topic), failed);
      continue;
    }
    client_.stats->receive->Record(static_cast<double>(t.Topic.size() + t.Body.size()));
    if (t.QoS == 1) log("{} < qos1[{:04x}] {}", log::Bounded(client_.id), t.Id, log::Bounded(t.Topic));
    else log("{} < qos0 {}", log::Bounded(client_.id), log::Bounded(t.Topic));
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
