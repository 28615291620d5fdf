/*
 * Keeps QoS 1 messages in a map keyed by packet id under one mutex, and every way out
 * (acknowledged, evicted, overwritten, out of resends) goes through removeLocked, which completes
 * the acknowledgement with the reason. save assigns the id and may first evict one message. resend
 * copies each message out under the lock, writes it unlocked, then spends one unit of its TTL.
 */
#include "net/mqtt/session.hpp"

#include <fmt/format.h>

#include "log/bounded.hpp"

namespace hya::mqtt {

// Members initialise in declaration order, so name_ is set before evicted_ uses it, and Store_ is
// set before store_ is compiled from it.
Session::Session(LogFunc log, std::vector<std::string> store, int storeSize, int storeTTL, std::string name)
    : Log_(std::move(log)), name_(std::move(name)), evicted_(metric::NewError("mqtt.storeFull", "", {"store", name_}).second),
      Store_(std::move(store)), StoreSize_(storeSize), StoreTTL_(storeTTL), store_(compileRules(Store_)) {}

bool Session::removeLocked(std::uint16_t id, const Error& err) {
  auto it = Texts_.find(id);
  if (it == Texts_.end()) return false;
  // The token is moved out before erase, so it is completed only once the entry is gone; a null
  // token is skipped.
  auto token = std::move(it->second.Token);
  Texts_.erase(it);
  if (token) token->complete(err);
  return true;
}

void Session::evictLocked() {
  // begin() holds the smallest packet id; callers hold mx_ and make sure the map is not empty.
  auto it = Texts_.begin();
  evicted_.Add();
  if (Log_) Log_(fmt::format("{} qos1[{:04x}] {} evicted: {}", name_, it->first, it->second.Text.Topic, ErrStoreFull.Text()));
  removeLocked(it->first, ErrStoreFull);
}

void Session::save(mqttio::Text& copy, std::shared_ptr<Acknowledgement> ack) {
  std::lock_guard lock(mx_);
  // Only one message is evicted, so a StoreSize_ of 0 still keeps one: the first save finds the
  // map empty, and the next evicts it.
  if (static_cast<int>(Texts_.size()) >= StoreSize_ && !Texts_.empty()) evictLocked();
  copy.QoS = 1;
  copy.Id = nextTextId();
  // Once the id counter wraps, an entry still stored under the same id is completed with
  // ErrStoreOverwritten before it is replaced.
  removeLocked(copy.Id, ErrStoreOverwritten);
  Texts_[copy.Id] = svText{copy, std::move(ack), StoreTTL_};
}

bool Session::remove(std::uint16_t id, Error err) {
  std::lock_guard lock(mx_);
  return removeLocked(id, err);
}

bool Session::ack(std::uint16_t id) { return remove(id, Error{}); }

void Session::clear() {
  std::lock_guard lock(mx_);
  Texts_.clear();
}

std::size_t Session::size() const {
  std::lock_guard lock(mx_);
  return Texts_.size();
}

std::vector<std::uint16_t> Session::ids() const {
  std::lock_guard lock(mx_);
  std::vector<std::uint16_t> ids;
  ids.reserve(Texts_.size());
  for (const auto& [id, t] : Texts_) ids.push_back(id);
  return ids;
}

std::pair<std::size_t, std::size_t> Session::usage() const {
  std::lock_guard lock(mx_);
  std::size_t bytes = 0;
  for (const auto& [id, t] : Texts_) bytes += t.Text.Topic.size() + t.Text.Body.size();
  return {Texts_.size(), bytes};
}

Task<Error> Session::resend(mqttio::Encoder& enc, std::string clientId) {
  // The ids are taken as a snapshot first, so messages saved during the resend wait for the next
  // call.
  return resend(enc, std::move(clientId), ids());
}

Task<Error> Session::resend(mqttio::Encoder& enc, std::string clientId, std::vector<std::uint16_t> ids) {
  // The table is not locked while writing; a message acknowledged or evicted meanwhile is skipped.
  for (std::uint16_t id : ids) {
    mqttio::Text text;
    {
      std::lock_guard lock(mx_);
      auto it = Texts_.find(id);
      if (it == Texts_.end()) continue;
      text = it->second.Text;
    }
    if (!clientId.empty() && Log_) Log_(fmt::format("{} < qos1[{:04x}] {} (resend)", log::Bounded(clientId), id, log::Bounded(text.Topic)));
    Error err = co_await enc.Publish(0x0A, text);
    {
      std::lock_guard lock(mx_);
      auto it = Texts_.find(id);
      if (it != Texts_.end()) {
        // The resend is spent even when the write failed. With StoreTTL_ 3 the first three writes
        // count TTL down from 3 to 0, and the fourth removes the message.
        if (it->second.TTL < 1) removeLocked(id, ErrStoreMaxRetries);
        else --it->second.TTL;
      }
    }
    if (err) co_return err;
  }
  co_return Error{};
}

bool matchAndSave(Session* s, const Levels& topic, mqttio::Text& copy, std::shared_ptr<Acknowledgement> ack) {
  if (!s || !checkList(topic, s->rules())) return false;
  s->save(copy, std::move(ack));
  return true;
}

}  // namespace hya::mqtt
