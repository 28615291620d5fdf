#include "service/service.hpp"

#include "async/fatal.hpp"
#include "async/runtime.hpp"

namespace hya::service {

Channel::Channel(int in, int out, int err)
    : out_(out), reader_(in, &stop_), log_([err](std::string_view lines) {
        (void)platform::WriteAll(err, lines);  // nobody to tell
      }) {}

Error Channel::WriteRecord(const std::string& line) {
  std::lock_guard lock(write_mu_);
  return platform::WriteAll(out_, line);
}

Error Channel::Running() { return WriteRecord(Encode(Record{.Topic = "running"})); }
Error Channel::Exiting() {
  Flush();
  return WriteRecord(Encode(Record{.Topic = "exiting"}));
}
Error Channel::Send(const Record& t) { return WriteRecord(Encode(t)); }

void Channel::LogLine(std::string_view line) {
  log_.Append([line](std::string& out) { out.append(line).push_back('\n'); });
}

void Channel::Flush() { log_.Flush(); }

void Channel::Finish(std::string_view lastText) { log_.Finish(lastText); }

Error Channel::Serve() {
  for (;;) {
    if (stop_.Signalled()) return ErrCanceled;  // records already read are not looked at
    auto v = reader_.Next();
    if (!v) return v.error();
    Record t;
    if (auto e = json::Decode(*v, t)) return e;
    if (t.Topic == "goodbye") return {};
    if (t.Topic == "auth/mqtt") {
      std::lock_guard lock(auth_mu_);
      auth_ = std::move(t);
    }
  }
}

std::optional<Record> Channel::Credentials() const {
  std::lock_guard lock(auth_mu_);
  return auth_;
}

void Channel::BatchLinesByPoolTurn() {
  log_.HoldWhile(OnPoolThread);
  SetIdleHook([this] { log_.Release(); });
}

Channel& Default() {
  static Channel* channel = [] {
    auto* c = new Channel(0, 1, 2);  // never destroyed: the idle hook refers to it
    c->BatchLinesByPoolTurn();
    // A process that cannot go on ends its log with the line that says why.
    SetLastLineSink([c](std::string_view line) { c->Finish(std::string(line) + "\n"); });
    return c;
  }();
  return *channel;
}

}  // namespace hya::service
