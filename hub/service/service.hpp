// The child side of the runner protocol: records to the runner on standard
// output, records from it on standard input, free log text on standard error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/context.hpp"
#include "async/error.hpp"
#include "encoding/json/reader.hpp"
#include "log/batch.hpp"
#include "platform/fd.hpp"
#include "service/record.hpp"

namespace hya::service {

// One process's link to its runner. Records are written whole, one write each,
// never interleaved. Log lines are whole and in order too, but written in
// batches: a line may wait about a millisecond for the ones after it.
class Channel {
 public:
  Channel(int in, int out, int err);

  Error Running();
  // The log lines so far are written first: the process is about to end.
  Error Exiting();
  Error Send(const Record& t);
  void LogLine(std::string_view line);
  // Lines logged by a pool thread's handlers are held to the end of its turn
  // (see SetIdleHook) and go together, at once after a quiet spell, else with
  // the next write a millisecond after the last; the channel must then live as
  // long as the pool.
  void BatchLinesByPoolTurn();
  // Returns once every line logged so far is written.
  void Flush();
  // Writes the pending lines, then lastText as it is; later lines are dropped.
  void Finish(std::string_view lastText);
  // Reads records until the runner says goodbye (no error), the input ends or a
  // record cannot be read (that error), or StopServing is called (ErrCanceled).
  Error Serve();
  // Ends a running Serve, and every later one, with ErrCanceled. Any thread.
  void StopServing() { stop_.Signal(); }
  // The latest "auth/mqtt" record from the runner.
  std::optional<Record> Credentials() const;

 private:
  Error WriteRecord(const std::string& line);

  int out_;
  platform::Interrupt stop_;
  RecordReader reader_;
  std::mutex write_mu_;
  mutable std::mutex auth_mu_;
  std::optional<Record> auth_;
  log::Batcher log_;  // last: its thread writes standard error
};

// The process's own channel, on descriptors 0, 1 and 2. From its first use it
// also takes the last line of a process that cannot go on (hya::Abort, hya::Exit).
Channel& Default();

inline Error Running() { return Default().Running(); }
inline Error Exiting() { return Default().Exiting(); }
inline Error Send(const Record& t) { return Default().Send(t); }
inline Error Serve() { return Default().Serve(); }

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Default().LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace hya::service
