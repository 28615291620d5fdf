// The Windows system error codes that the platform layer reports, and the one
// place where a Linux errno value becomes one of them. This part needs nothing
// but the C++ library, so that the service and registry layers (linked into
// shared libraries and small programs) can speak the same codes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace hya::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorGenFailure = 31;           // anything without a closer match
inline constexpr std::uint32_t kErrorFileNotFound = 2;          // ENOENT, ECONNREFUSED (no pipe instance listens)
inline constexpr std::uint32_t kErrorPathNotFound = 3;          // ENOTDIR
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;      // EMFILE, ENFILE
inline constexpr std::uint32_t kErrorAccessDenied = 5;          // EACCES, EPERM, EISDIR
inline constexpr std::uint32_t kErrorInvalidHandle = 6;         // EBADF, ECHILD (not a process of ours)
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;       // ENOMEM
inline constexpr std::uint32_t kErrorWriteProtect = 19;         // EROFS
inline constexpr std::uint32_t kErrorNotSupported = 50;         // ENOSYS, EOPNOTSUPP
inline constexpr std::uint32_t kErrorInvalidParameter = 87;     // EINVAL, ESRCH (no such process id), E2BIG
inline constexpr std::uint32_t kErrorBrokenPipe = 109;          // EPIPE, ECONNRESET
inline constexpr std::uint32_t kErrorDiskFull = 112;            // ENOSPC
inline constexpr std::uint32_t kErrorBusy = 170;                // EBUSY
inline constexpr std::uint32_t kErrorBadExeFormat = 193;        // ENOEXEC
inline constexpr std::uint32_t kErrorAlreadyExists = 183;       // EEXIST, EADDRINUSE
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;  // ENAMETOOLONG
inline constexpr std::uint32_t kErrorPipeBusy = 231;            // connecting while every instance is busy (EAGAIN)
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;    // ENOTCONN
inline constexpr std::uint32_t kWaitTimeout = 258;              // ETIMEDOUT
inline constexpr std::uint32_t kErrorOperationAborted = 995;    // ECANCELED
inline constexpr std::uint32_t kErrorIoPending = 997;           // EINPROGRESS

inline constexpr std::uint32_t kErrorInvalidData = 13;           // a value of another type than asked for
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;  // a control code the service does not handle
inline constexpr std::uint32_t kErrorInvalidName = 123;         // a key or service name that cannot be a name
inline constexpr std::uint32_t kErrorMoreData = 234;            // ERROR_MORE_DATA
inline constexpr std::uint32_t kErrorNoMoreItems = 259;         // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

inline constexpr std::uint32_t kErrorInvalidFunction = 1;         // an object that cannot do what was asked
inline constexpr std::uint32_t kErrorSemTimeout = 121;            // a wait for a busy pipe that ran out
inline constexpr std::uint32_t kErrorNoData = 232;                // the pipe is being closed (EPIPE on a message pipe)
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;     // the service manager answered with a failure

// The Windows code for errno value err (kErrorGenFailure for one not listed above).
std::uint32_t WindowsCode(int err);

// The system's text for a Windows code, as FormatMessage gives it without the
// line end ("The system cannot find the file specified."); "Unknown error N."
// for a code not in the table.
std::string WindowsText(std::uint32_t code);

// A value, or the Windows code that prevented it.
template <class T>
using WinResult = std::expected<T, std::uint32_t>;

}  // namespace hya::platform
