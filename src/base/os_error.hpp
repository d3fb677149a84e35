// Operating-system errors and the fixed I/O errors: their kinds and their display and debug forms.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "text_sink.hpp"

namespace flagseal {

// Every kind of I/O error, each with the Linux error numbers that are of that kind: the enum, the kinds'
// names (written verbatim in debug descriptions) and the decoding of an error number all come from this
// one list. WriteZero is raised by the I/O layer itself; a number on no row, 0 included, is
// Uncategorized.
#define FLAGSEAL_ERROR_KINDS(KIND)      \
  KIND(PermissionDenied, EPERM, EACCES) \
  KIND(NotFound, ENOENT)                \
  KIND(Interrupted, EINTR)              \
  KIND(ArgumentListTooLong, E2BIG)      \
  KIND(WouldBlock, EAGAIN)              \
  KIND(OutOfMemory, ENOMEM)             \
  KIND(ResourceBusy, EBUSY)             \
  KIND(AlreadyExists, EEXIST)           \
  KIND(CrossesDevices, EXDEV)           \
  KIND(NotADirectory, ENOTDIR)          \
  KIND(IsADirectory, EISDIR)            \
  KIND(InvalidInput, EINVAL)            \
  KIND(ExecutableFileBusy, ETXTBSY)     \
  KIND(FileTooLarge, EFBIG)             \
  KIND(StorageFull, ENOSPC)             \
  KIND(NotSeekable, ESPIPE)             \
  KIND(ReadOnlyFilesystem, EROFS)       \
  KIND(TooManyLinks, EMLINK)            \
  KIND(BrokenPipe, EPIPE)               \
  KIND(Deadlock, EDEADLK)               \
  KIND(InvalidFilename, ENAMETOOLONG)   \
  KIND(Unsupported, ENOSYS)             \
  KIND(DirectoryNotEmpty, ENOTEMPTY)    \
  KIND(FilesystemLoop, ELOOP)           \
  KIND(AddrInUse, EADDRINUSE)           \
  KIND(AddrNotAvailable, EADDRNOTAVAIL) \
  KIND(NetworkDown, ENETDOWN)           \
  KIND(NetworkUnreachable, ENETUNREACH) \
  KIND(ConnectionAborted, ECONNABORTED) \
  KIND(ConnectionReset, ECONNRESET)     \
  KIND(NotConnected, ENOTCONN)          \
  KIND(TimedOut, ETIMEDOUT)             \
  KIND(ConnectionRefused, ECONNREFUSED) \
  KIND(HostUnreachable, EHOSTUNREACH)   \
  KIND(StaleNetworkFileHandle, ESTALE)  \
  KIND(FilesystemQuotaExceeded, EDQUOT) \
  KIND(WriteZero)                       \
  KIND(Uncategorized)

enum class ErrorKind : std::uint8_t {
#define FLAGSEAL_ENUMERATOR(name, ...) name,
  FLAGSEAL_ERROR_KINDS(FLAGSEAL_ENUMERATOR)
#undef FLAGSEAL_ENUMERATOR
};

// The kind's name, e.g. "IsADirectory".
[[nodiscard]] std::string_view kind_name(ErrorKind kind) noexcept;

// The kind of a Linux error number; every number without a kind of its own, 0 included, is Uncategorized.
[[nodiscard]] ErrorKind decode_error_kind(int code) noexcept;

// An error number as libc's error variable held it right after the failing call.
struct OsError {
  int code;

  // errno, now: call straight after the failing call.
  [[nodiscard]] static OsError last() noexcept;
  [[nodiscard]] ErrorKind kind() const noexcept { return decode_error_kind(code); }

  friend bool operator==(const OsError&, const OsError&) = default;
};

// An error of a fixed kind and text, raised by the I/O layer itself rather than by the system.
struct SimpleError {
  ErrorKind kind;
  std::string_view text;

  friend bool operator==(const SimpleError&, const SimpleError&) = default;
};

// A flush whose write call took no bytes.
inline constexpr SimpleError buffered_write_zero{ErrorKind::WriteZero, "failed to write the buffered data"};
// A direct write whose write call took no bytes.
inline constexpr SimpleError whole_write_zero{ErrorKind::WriteZero, "failed to write whole buffer"};
// Rendering a piece of output failed although no write did.
inline constexpr SimpleError formatter_error{ErrorKind::Uncategorized, "formatter error"};

using IoError = std::variant<OsError, SimpleError>;

// libc's text for the error number, as strerror_r gives it in the POSIX locale, e.g. "Is a directory";
// numbers libc does not know give its "Unknown error N". Allocates nothing.
void write_message(TextSink& out, int code) noexcept;

// Writes text between double quotes, with ", \ preceded by a backslash and LF, CR, tab, NUL as \n \r \t \0.
void write_quoted(TextSink& out, std::string_view text) noexcept;

// Display form: "Is a directory (os error 21)" for an OsError, the text for a SimpleError.
void write_display(TextSink& out, const OsError& error);
void write_display(TextSink& out, const SimpleError& error) noexcept;
void write_display(TextSink& out, const IoError& error);

// Debug form: Os { code: 21, kind: IsADirectory, message: "Is a directory" } for an OsError,
// Error { kind: WriteZero, message: "failed to write whole buffer" } for a SimpleError.
void write_debug(TextSink& out, const OsError& error);
void write_debug(TextSink& out, const SimpleError& error) noexcept;
void write_debug(TextSink& out, const IoError& error);

}  // namespace flagseal
