// A thread base: a subclass names itself and supplies the body that runs on
// the new thread.
#pragma once

#include <atomic>
#include <thread>

namespace HyaCore {

class CDom;

class CRunnable {
 public:
  CRunnable(bool reserved, int id, bool detached);
  virtual ~CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  void SetDom(CDom* dom) { m_pDom = dom; }
  CDom* GetDom() const { return m_pDom; }
  // Starts the body on a new thread (priority and stack size are the system's).
  bool start(int priority, bool joinable, unsigned stack_size);
  // Asks the body to end: it reads ExitRequested.
  void requestExit() { m_bExit.store(true); }
  bool ExitRequested() const { return m_bExit.load(); }
  void join();

  virtual const char* GetRunnableName() const = 0;
  virtual void Run() = 0;

 private:
  CDom* m_pDom = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_bExit{false};
};

}  // namespace HyaCore
