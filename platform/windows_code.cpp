/*
 * Translates Linux errno values into Windows system error codes, and a Windows code into the fixed
 * English text of its message. Several errno values share one code, so the mapping cannot be
 * reversed. Every code WindowsCode can return has its own text in WindowsText, so
 * WindowsText(WindowsCode(ENOENT)) gives "The system cannot find the file specified."
 */
#include "platform/windows_code.hpp"

#include <cerrno>
#include <string>

namespace hya::platform {

// Any errno not named here gives kErrorGenFailure (31), not success, and that includes zero and
// EAGAIN.
std::uint32_t WindowsCode(int err) {
  switch (err) {
    case ENOENT:
    // ENOENT and ECONNREFUSED both give 2, so a socket path that is absent looks the same as one
    // that nobody accepts on.
    case ECONNREFUSED: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    // EISDIR, from treating a directory as a file, counts as a permission failure rather than a
    // path error.
    case EISDIR: return kErrorAccessDenied;
    case EBADF:
    case ECHILD: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case EINVAL:
    case ESRCH:
    // E2BIG, an argument list too long, joins the invalid-parameter group rather than getting a
    // length code.
    case E2BIG: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    case EBUSY: return kErrorBusy;
    case ENOEXEC: return kErrorBadExeFormat;
    case EEXIST:
    // EADDRINUSE, from binding where a socket already exists, reads as an existing file.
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

namespace hya::platform {

// Every constant declared in windows_code.hpp has a case here, including the service and registry
// codes that no errno maps to.
std::string WindowsText(std::uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorTooManyOpenFiles: return "The system cannot open the file.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorWriteProtect: return "The media is write protected.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorSemTimeout: return "The semaphore timeout period has expired.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorBusy: return "The requested resource is in use.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorBadExeFormat: return "The application is not a valid Win32 application.";
    case kErrorFilenameExcedRange: return "The filename or extension is too long.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorMoreData: return "More data is available.";
    case kWaitTimeout: return "The wait operation timed out.";
    case kErrorNoMoreItems: return "No more data is available.";
    case kErrorOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kRpcServerUnavailable: return "The RPC server is unavailable.";
    default: break;
  }
  // Any other value, such as 9999, leaves the switch and becomes "Unknown error 9999."
  return "Unknown error " + std::to_string(code) + ".";
}

}  // namespace hya::platform
