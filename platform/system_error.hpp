// The Windows system error codes that the platform layer reports, and the one
// place where a Linux errno value becomes one of them. Every function of the
// layer fails with an Error made here: Code() gives the Windows code, the text
// names the operation and the system's own message.
#pragma once

#include <cstdint>
#include <string_view>

#include "async/error.hpp"

namespace hya::platform {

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

// The Windows code for errno value err (kErrorGenFailure for one not listed above).
std::uint32_t WindowsCode(int err);

// The error of a failed system call: Error::System(WindowsCode(err), "<what>: <strerror(err)>").
Error SystemError(std::string_view what, int err);

}  // namespace hya::platform
