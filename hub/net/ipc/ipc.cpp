#include "net/ipc/ipc.hpp"

#include <unistd.h>

#include "async/queue.hpp"
#include "async/socket_stream.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_dir.hpp"
#include "platform/system_error.hpp"
#include "uuid/uuid.hpp"

namespace hya::ipc {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);
constexpr std::size_t kPipeBuffer = 128 * 1024;  // each way, as the hub's pipe asks for

}  // namespace

Result<ListenerPtr> Listen(const std::string& address) {
  auto dir = platform::PipeDir();
  if (!dir) return std::unexpected(dir.error());
  auto id = uuid::New();
  if (!id) return std::unexpected(id.error());
  std::string path = *dir + "/" + address + "-" + uuid::String(*id);
  auto fd = platform::ListenPipe(path, {.in_buffer = kPipeBuffer, .out_buffer = kPipeBuffer});
  if (!fd) return std::unexpected(fd.error());
  Address addr{"pipe", path};
  return AdoptListener(*fd, addr, addr, [path] { ::unlink(path.c_str()); });
}

Task<Result<StreamPtr>> Dial(Context ctx, std::string, std::string address) {
  std::string path = address;
  if (path.empty() || path[0] != '/') {
    auto dir = platform::PipeDir();
    if (!dir) co_return std::unexpected(dir.error());
    path = *dir + "/" + address;
  }
  for (;;) {
    if (auto e = ctx.Err()) co_return std::unexpected(e);
    auto fd = platform::ConnectPipe(path);
    if (fd) {
      Address addr{"pipe", path};
      co_return AdoptSocket(*fd, addr, addr);
    }
    if (fd.error().Code() != platform::kErrorPipeBusy) co_return std::unexpected(fd.error());
    // Every instance is busy: try again shortly, unless the context ends first.
    auto r = co_await Select(Done(ctx), After(kBusyRetry));
    if (r.index() == 0) co_return std::unexpected(std::get<0>(r));
  }
}

}  // namespace hya::ipc
