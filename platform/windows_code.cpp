#include "platform/windows_code.hpp"

#include <cerrno>

namespace hya::platform {

std::uint32_t WindowsCode(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF:
    case ECHILD: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case EINVAL:
    case ESRCH:
    case E2BIG: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    case EBUSY: return kErrorBusy;
    case ENOEXEC: return kErrorBadExeFormat;
    case EEXIST:
    case EADDRINUSE: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTCONN: return kErrorPipeNotConnected;
    case ETIMEDOUT: return kWaitTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case EINPROGRESS: return kErrorIoPending;
    default: return kErrorGenFailure;
  }
}

}  // namespace hya::platform
