// Error numbers to kinds, libc's message texts, and the display and debug forms of I/O errors.
#include "os_error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace flagseal {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::NotSeekable: return "NotSeekable";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::TooManyLinks: return "TooManyLinks";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::Deadlock: return "Deadlock";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::NetworkDown: return "NetworkDown";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::HostUnreachable: return "HostUnreachable";
    case ErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case ErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

ErrorKind decode_error_kind(int code) noexcept {
  switch (code) {
    // Access and existence
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;

    // Call-level conditions
    case EINTR: return ErrorKind::Interrupted;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EINVAL: return ErrorKind::InvalidInput;
    case EDEADLK: return ErrorKind::Deadlock;
    case ENOSYS: return ErrorKind::Unsupported;

    // Files and file systems
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;

    // Pipes and networks
    case EPIPE: return ErrorKind::BrokenPipe;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;

    default: return ErrorKind::Uncategorized;
  }
}

OsError OsError::last() noexcept { return OsError{errno}; }

// glibc's own table, read straight: strerror_r gives the same text in the POSIX locale, which the process
// never leaves, but asks gettext for it first, and glibc 2.41's gettext allocates for every lookup. A
// failure report, which may be the report that the heap has run out, needs none.
void write_message(TextSink& out, int code) noexcept {
  if (const char* text = strerrordesc_np(code)) {
    out.put(text);
    return;
  }
  out.put("Unknown error ");
  out.put_signed(code);
}

void write_quoted(TextSink& out, std::string_view text) noexcept {
  out.put("\"");
  for (char c : text) {
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      case '\0': out.put("\\0"); break;
      default: out.put(std::string_view(&c, 1)); break;
    }
  }
  out.put("\"");
}

void write_display(TextSink& out, const OsError& error) {
  write_message(out, error.code);
  out.put(" (os error ");
  out.put_signed(error.code);
  out.put(")");
}

void write_display(TextSink& out, const SimpleError& error) noexcept { out.put(error.text); }

void write_display(TextSink& out, const IoError& error) {
  std::visit([&out](const auto& e) { write_display(out, e); }, error);
}

void write_debug(TextSink& out, const OsError& error) {
  out.put("Os { code: ");
  out.put_signed(error.code);
  out.put(", kind: ");
  out.put(kind_name(error.kind()));
  out.put(", message: ");
  TextBuffer<128> message;
  write_message(message, error.code);
  write_quoted(out, message.view());
  out.put(" }");
}

void write_debug(TextSink& out, const SimpleError& error) noexcept {
  out.put("Error { kind: ");
  out.put(kind_name(error.kind));
  out.put(", message: ");
  write_quoted(out, error.text);
  out.put(" }");
}

void write_debug(TextSink& out, const IoError& error) {
  std::visit([&out](const auto& e) { write_debug(out, e); }, error);
}

}  // namespace flagseal
