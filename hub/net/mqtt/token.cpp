/*
 * Implements the once-only Token, the counting ackToken and the process-wide packet id counter.
 */
#include "net/mqtt/token.hpp"


namespace hya::mqtt {

Token::Token() { std::tie(done_, set_) = WithCancel(Context()); }

std::shared_ptr<Token> Token::Completed(Error err) {
  auto t = std::make_shared<Token>();
  t->complete(std::move(err));
  return t;
}

void Token::complete(Error err) {
  {
    std::lock_guard lock(mu_);
    if (complete_) return;
    complete_ = true;
    err_ = std::move(err);
  }
  // set_ runs outside the lock and ends done_, which wakes Wait.
  set_();
}

Error Token::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Task<Error> Token::Wait(Context ctx) const {
  auto r = co_await Select(hya::Done(done_), hya::Done(ctx));
  if (r.index() == 0) co_return Err();
  co_return std::get<1>(r);
}

void ackToken::complete(Error err) {
  {
    std::lock_guard lock(mu_);
    if (err) err_ = std::move(err);
    if (count_ <= 0) return;  // already handed over: one PUBACK per message
    // With a count of 3, the id is handed over on the third completion; any later completion
    // returns at the first check.
    if (--count_ > 0) return;
  }
  (void)acks_->Put(id_);  // false: the publisher has gone, and nobody waits for the PUBACK
}

std::uint16_t nextTextId() {
  static std::mutex mu;
  static std::uint16_t id = 0;
  std::lock_guard lock(mu);
  id = static_cast<std::uint16_t>(id + 1);
  // Adding 1 to 65535 wraps to 0, which is raised to 3, so 0, 1 and 2 are never returned.
  if (id < 3) id = 3;
  return id;
}

}  // namespace hya::mqtt
