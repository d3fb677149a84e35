// Error kinds, libc messages and the display and debug forms of I/O errors.
#include "os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "case_names.hpp"
#include "text_sink.hpp"

namespace {

using flagseal::ErrorKind;
using flagseal::IoError;
using flagseal::OsError;
using flagseal::SimpleError;
using flagseal::TextBuffer;
using flagseal::test_support::ByName;

// One errno value and the name its kind must have. The codes are bare numbers rather than errno
// macros, so the rows hold only for Linux numbering: 35 is expected to be Deadlock, while the BSDs
// give 35 to EAGAIN.
struct KindCase {
  int code;
  std::string_view kind;
};

// Holds no state of its own; it exists so that the listed and the unlisted numbers, instantiated
// separately below, run through the same checks.
class ErrorNumberKind : public testing::TestWithParam<KindCase> {};

TEST_P(ErrorNumberKind, MapsToItsNamedKind) {
  const KindCase c = GetParam();
  // The same number goes through both routes, the free function on a raw int and the kind() of an
  // OsError, so a mapping changed in one alone fails here.
  EXPECT_EQ(flagseal::kind_name(flagseal::decode_error_kind(c.code)), c.kind);
  EXPECT_EQ(flagseal::kind_name(OsError{c.code}.kind()), c.kind);
}

// Errno13_PermissionDenied, ErrnoMinus1_Uncategorized.
std::string kind_case_name(const testing::TestParamInfo<KindCase>& info) {
  const int code = info.param.code;
  // GoogleTest accepts only letters, digits and underscores in these names, so a minus sign has to
  // be spelled out: -1 gives "Minus" + "1". Negating the code would overflow for INT_MIN, which
  // therefore cannot be a row. The number also keeps names unique where kinds repeat, as with 1
  // and 13, both PermissionDenied.
  return "Errno" + (code < 0 ? "Minus" + std::to_string(-code) : std::to_string(code)) + "_" +
         std::string(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(
    LinuxNumbers, ErrorNumberKind,
    testing::Values(KindCase{1, "PermissionDenied"}, KindCase{2, "NotFound"}, KindCase{4, "Interrupted"},
                    KindCase{7, "ArgumentListTooLong"}, KindCase{11, "WouldBlock"}, KindCase{12, "OutOfMemory"},
                    KindCase{13, "PermissionDenied"}, KindCase{16, "ResourceBusy"}, KindCase{17, "AlreadyExists"},
                    KindCase{18, "CrossesDevices"}, KindCase{20, "NotADirectory"}, KindCase{21, "IsADirectory"},
                    KindCase{22, "InvalidInput"}, KindCase{26, "ExecutableFileBusy"}, KindCase{27, "FileTooLarge"},
                    KindCase{28, "StorageFull"}, KindCase{29, "NotSeekable"}, KindCase{30, "ReadOnlyFilesystem"},
                    KindCase{31, "TooManyLinks"}, KindCase{32, "BrokenPipe"}, KindCase{35, "Deadlock"},
                    KindCase{36, "InvalidFilename"}, KindCase{38, "Unsupported"}, KindCase{39, "DirectoryNotEmpty"},
                    KindCase{40, "FilesystemLoop"}, KindCase{98, "AddrInUse"}, KindCase{99, "AddrNotAvailable"},
                    KindCase{100, "NetworkDown"}, KindCase{101, "NetworkUnreachable"},
                    KindCase{103, "ConnectionAborted"}, KindCase{104, "ConnectionReset"}, KindCase{107, "NotConnected"},
                    KindCase{110, "TimedOut"}, KindCase{111, "ConnectionRefused"}, KindCase{113, "HostUnreachable"},
                    KindCase{116, "StaleNetworkFileHandle"}, KindCase{122, "FilesystemQuotaExceeded"}),
    kind_case_name);

// Numbers without a kind of their own, including neighbours of listed ones and numbers libc does not know.
INSTANTIATE_TEST_SUITE_P(Unlisted, ErrorNumberKind,
                         testing::Values(KindCase{0, "Uncategorized"}, KindCase{3, "Uncategorized"},
                                         KindCase{5, "Uncategorized"}, KindCase{9, "Uncategorized"},
                                         KindCase{33, "Uncategorized"}, KindCase{102, "Uncategorized"},
                                         KindCase{123, "Uncategorized"}, KindCase{4242, "Uncategorized"},
                                         KindCase{-1, "Uncategorized"}),
                         kind_case_name);

TEST(ErrorKindName, FixedErrorKindsHaveTheirNames) {
  // No number in the tables above yields WriteZero, so those cases leave its name unchecked.
  EXPECT_EQ(flagseal::kind_name(ErrorKind::WriteZero), "WriteZero");
  EXPECT_EQ(flagseal::kind_name(ErrorKind::Uncategorized), "Uncategorized");
}

TEST(OsErrorLast, TakesTheCurrentErrorNumber) {
  // Must stay directly before the call to last(): any library call in between may overwrite errno.
  // EPIPE is 32 on Linux, the code expected below.
  errno = EPIPE;
  EXPECT_EQ(OsError::last(), OsError{32});
}

// One error with both of its exact texts. The two views point at string literals, which outlive
// every test; a view of a temporary string would dangle by the time the case runs.
struct FormCase {
  const char* name;
  IoError error;
  std::string_view display;
  std::string_view debug;
};

class ErrorTextForms : public testing::TestWithParam<FormCase> {};

// Called unqualified on purpose: the result check finds these forms by argument-dependent lookup.
TEST_P(ErrorTextForms, DisplayAndDebugAreExact) {
  const FormCase& c = GetParam();
  // Each form gets its own buffer, so each comparison sees one text alone. The longest text
  // expected below has 71 characters, well within 256.
  TextBuffer<256> display;
  write_display(display, c.error);
  EXPECT_EQ(display.view(), c.display);
  TextBuffer<256> debug;
  write_debug(debug, c.error);
  EXPECT_EQ(debug.view(), c.debug);
}

// An OS error displays as its message plus "(os error N)", and its debug form carries the code;
// the fixed errors have no code, so they display the bare message and debug as "Error { ... }".
// The OS messages are glibc's untranslated wording, "Success" for 0 included, so another libc or a
// translated locale would not match.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorTextForms,
    testing::Values(FormCase{"Os21", OsError{21}, "Is a directory (os error 21)",
                             R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
                    FormCase{"Os28", OsError{28}, "No space left on device (os error 28)",
                             R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })"},
                    FormCase{"Os32", OsError{32}, "Broken pipe (os error 32)",
                             R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
                    FormCase{"Os0", OsError{0}, "Success (os error 0)",
                             R"(Os { code: 0, kind: Uncategorized, message: "Success" })"},
                    // Unknown to libc: its own "Unknown error N" is the message, not a failed lookup.
                    FormCase{"Os4242", OsError{4242}, "Unknown error 4242 (os error 4242)",
                             R"(Os { code: 4242, kind: Uncategorized, message: "Unknown error 4242" })"},
                    FormCase{"OsMinus7", OsError{-7}, "Unknown error -7 (os error -7)",
                             R"(Os { code: -7, kind: Uncategorized, message: "Unknown error -7" })"},
                    FormCase{"BufferedWriteZero", flagseal::buffered_write_zero, "failed to write the buffered data",
                             R"(Error { kind: WriteZero, message: "failed to write the buffered data" })"},
                    FormCase{"WholeWriteZero", flagseal::whole_write_zero, "failed to write whole buffer",
                             R"(Error { kind: WriteZero, message: "failed to write whole buffer" })"},
                    FormCase{"FormatterError", flagseal::formatter_error, "formatter error",
                             R"(Error { kind: Uncategorized, message: "formatter error" })"}),
    ByName());

TEST(ErrorMessage, EveryLinuxNumberHasATextThatFitsTheLookupBuffer) {
  // A lookup failure would fail fatally; here it would escape the test as an unknown exception.
  for (int code = 0; code <= 140; ++code) {
    // Has twice the room of the limit checked below, so a text somewhat too long can still be
    // measured.
    TextBuffer<256> text;
    flagseal::write_message(text, code);
    EXPECT_FALSE(text.view().empty()) << code;
    // Strictly less, because a C string needs a terminating null: 127 characters fill 128 bytes.
    // The streamed code tells which pass of the loop failed.
    EXPECT_LT(text.view().size(), 128u) << code;
  }
}

struct QuoteCase {
  const char* name;
  // An owning string rather than a C string, so that a text can contain a null character. The
  // "Nul" row passes the length 7 (3 + 1 + 3) for the same reason: without it the text would end
  // at "nul".
  std::string text;
  std::string_view quoted;
};

class QuotedText : public testing::TestWithParam<QuoteCase> {};

// Each character must be escaped once, in a single pass. For a backslash followed by a quote the
// result is six characters: the outer quotes around two escaped pairs. Escaping quotes first and
// backslashes afterwards would double the backslash just added and leave the inner quote bare.
TEST_P(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  TextBuffer<128> out;
  flagseal::write_quoted(out, GetParam().text);
  EXPECT_EQ(out.view(), GetParam().quoted);
}

// The expected texts are raw literals, so a backslash in them is a real output character: the one
// line feed in "l1\nl2" comes out as two characters, a backslash and an n. Empty text still yields
// its pair of quotes.
INSTANTIATE_TEST_SUITE_P(Texts, QuotedText,
                         testing::Values(QuoteCase{"Empty", "", R"("")"},
                                         QuoteCase{"Plain", "plain text", R"("plain text")"},
                                         QuoteCase{"Quotes", "say \"hi\"", R"("say \"hi\"")"},
                                         QuoteCase{"Backslash", "a\\b", R"("a\\b")"},
                                         QuoteCase{"LineBreaksAndTab", "l1\nl2\rt\tx", R"("l1\nl2\rt\tx")"},
                                         QuoteCase{"Nul", std::string("nul\0end", 7), R"("nul\0end")"},
                                         QuoteCase{"BackslashThenQuote", "\\\"", R"("\\\"")"}),
                         ByName());

}  // namespace
