// The in-process network: named listeners that code inside the hub dials
// without any operating-system object, over synchronous in-memory pipes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "async/context.hpp"
#include "async/queue.hpp"
#include "async/stream.hpp"

namespace hya::pipe {

inline const Error ErrAddressInUse = Error::New("pipe: Address in use");
inline const Error ErrAddressNotInUse = Error::New("pipe: Address is not in use");
inline const Error ErrClosed = Error::New("pipe: Closed", hya::ErrClosed);
// Operations on a pipe end after it (or, for writes, its peer) was closed.
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe", hya::ErrClosed);

// A connected pair of stream ends: a write on one returns only when the other
// has read all of its bytes; nothing is buffered in between.
std::pair<StreamPtr, StreamPtr> NewPair(Address a, Address b);

class Network;

class Listener final : public hya::Listener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<Network> network, std::string name);
  Task<Result<StreamPtr>> Accept() override;
  Error Close() override;
  Address Addr() const override;

 private:
  friend class Network;
  std::shared_ptr<Network> network_;
  std::string name_;
  std::mutex mu_;
  bool offline_ = false;
  Queue<StreamPtr> accept_{0};
};

class Network : public std::enable_shared_from_this<Network> {
 public:
  explicit Network(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  Result<std::shared_ptr<Listener>> Listen(const std::string& name);
  // Dials the listener `remote`; the connection's local address is `local`.
  Task<Result<StreamPtr>> Dial(Context ctx, std::string local, std::string remote);

 private:
  friend class Listener;
  void remove(const Listener* l);
  std::shared_ptr<Listener> get(const std::string& name);

  std::string name_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Listener>, std::less<>> listeners_;
};

std::shared_ptr<Network> NewNetwork(std::string name);
// The process-wide network "in".
const std::shared_ptr<Network>& Default();

inline Result<std::shared_ptr<Listener>> Listen(const std::string& name) { return Default()->Listen(name); }
inline Task<Result<StreamPtr>> Dial(Context ctx, std::string local, std::string remote) {
  return Default()->Dial(std::move(ctx), std::move(local), std::move(remote));
}

}  // namespace hya::pipe
