/*
 * Runs a CRunnable's body on a std::thread. The priority, detach and stack-size arguments are
 * ignored.
 */
#include "core/runnable.hpp"

#include <pthread.h>
#include <string>

#include "core/log.hpp"
#include "core/system.hpp"

namespace HyaCore {

CRunnable::CRunnable(bool, int, bool) {}

CRunnable::~CRunnable() { join(); }

bool CRunnable::start(int, bool, unsigned) {
  // Starting again while the thread is joinable returns false.
  if (m_thread.joinable()) return false;
  m_thread = std::thread([this] {
    InstallAltStack();
    std::string name = GetRunnableName();
    // Linux limits a thread name to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Run();
  });
  return true;
}

void CRunnable::join() {
  // Joining from the thread itself would throw, so that case is skipped.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace HyaCore
