// Test support: a relay on a Unix socket in front of a broker that spoils one
// PUBLISH on its way from the broker to a client (lost, repeated, swapped with
// the next one, or one payload byte flipped), to show that mqttload notices.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqttload {

enum class Fault { kNone, kDrop, kDuplicate, kReorder, kCorrupt };

class FaultRelay {
 public:
  // Listens on listenPath and connects each client to brokerPath; the at-th PUBLISH
  // (1-based, counted over every connection) gets the fault.
  FaultRelay(std::string listenPath, std::string brokerPath, Fault fault, int at);
  ~FaultRelay();  // closes every socket and joins every thread
  FaultRelay(const FaultRelay&) = delete;

 private:
  void acceptLoop();
  void toBroker(int from, int to);
  void toClient(int from, int to);
  // The packets to send for one PUBLISH from the broker, with the fault applied at its turn.
  std::vector<std::string> spoil(std::string packet);

  std::string brokerPath_;
  Fault fault_;
  int at_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards everything below
  int publishes_ = 0;
  std::string held_;  // the PUBLISH that a reorder delays
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace mqttload
