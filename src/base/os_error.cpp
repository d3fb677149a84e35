// Error numbers to kinds, libc's message texts, and the display and debug forms of I/O errors.
#include "os_error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace flagseal {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
#define FLAGSEAL_NAME(name, ...) \
  case ErrorKind::name: return #name;
    FLAGSEAL_ERROR_KINDS(FLAGSEAL_NAME)
#undef FLAGSEAL_NAME
  }
  return "Uncategorized";
}

ErrorKind decode_error_kind(int code) noexcept {
  // Each kind's numbers, in the order of the list; a kind without numbers tests none.
#define FLAGSEAL_DECODE(name, ...)                                   \
  for (const int listed : std::initializer_list<int>{__VA_ARGS__}) { \
    if (code == listed) return ErrorKind::name;                      \
  }
  FLAGSEAL_ERROR_KINDS(FLAGSEAL_DECODE)
#undef FLAGSEAL_DECODE
  return ErrorKind::Uncategorized;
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

// Goes byte by byte, so multi-byte UTF-8 passes through unchanged, as do control characters
// without a case here. The three characters a"b come out as six: "a\"b". In a sink that is nearly
// full the closing quote, or the second half of an escape, is dropped.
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
      // The view points at the loop variable, which is enough because put copies the byte before
      // it returns.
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

// The lambda is instantiated for each alternative and overload resolution picks its form. An
// alternative added to IoError needs an overload of its own: without one it would convert back to
// IoError and this function would call itself without end.
void write_display(TextSink& out, const IoError& error) {
  std::visit([&out](const auto& e) { write_display(out, e); }, error);
}

void write_debug(TextSink& out, const OsError& error) {
  out.put("Os { code: ");
  out.put_signed(error.code);
  out.put(", kind: ");
  out.put(kind_name(error.kind()));
  out.put(", message: ");
  // The text takes a detour through this buffer because write_message writes it raw and it still
  // has to be escaped. It is not cut here: the lookup buffer is also 128 bytes and includes the
  // NUL, so at most 127 arrive.
  TextBuffer<128> message;
  write_message(message, error.code);
  write_quoted(out, message.view());
  out.put(" }");
}

// Needs no libc lookup, as kind and text are both stored in the error, so it can be noexcept.
void write_debug(TextSink& out, const SimpleError& error) noexcept {
  out.put("Error { kind: ");
  out.put(kind_name(error.kind));
  out.put(", message: ");
  write_quoted(out, error.text);
  out.put(" }");
}

// Dispatches as the display form does, with the same need for one overload per alternative.
void write_debug(TextSink& out, const IoError& error) {
  std::visit([&out](const auto& e) { write_debug(out, e); }, error);
}

}  // namespace flagseal
