// The line-buffered writer against a scripted descriptor, the byte-list piece, and the process-wide writer.
#include "console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "case_names.hpp"
#include "failure.hpp"
#include "fake_descriptor.hpp"
#include "run_process.hpp"

namespace {

using flagseal::ByteList;
using flagseal::IoError;
using flagseal::OsError;
using flagseal::StdoutWriter;
using flagseal::WriteResult;
using flagseal::test_support::ByName;
using flagseal::test_support::FakeDescriptor;
using flagseal::test_support::Step;
using Writes = std::vector<std::string>;

// The writer takes a plain function for its write calls, so fake_write can find its descriptor
// only through the global current. The constructor points that at this test's own fd_ before the
// body makes a writer, and the destructor clears it so that the pointer does not outlive the
// object.
class WriterTest : public testing::Test {
 protected:
  WriterTest() { flagseal::test_support::current = &fd_; }
  ~WriterTest() override { flagseal::test_support::current = nullptr; }

  // The fake merely records the descriptor number. The EBADF tests pass a different one because
  // the writer itself looks at whether it is open.
  static StdoutWriter make(std::size_t capacity, int fd = STDOUT_FILENO) {
    return {capacity, &flagseal::test_support::fake_write, fd};
  }

  FakeDescriptor fd_;
};

// One sequence of pieces and the calls it must cause. With capacity 8, "abcde" leaves a spare size
// of 3, so "fghi" does not fit: "abcde" goes out first and "fghi" then waits in the buffer. A line
// feed sends everything up to the last one, and the tail after it is placed like a piece of its
// own.
struct PieceCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> pieces;
  Writes writes;         // bytes of each write call, in order
  std::string buffered;  // what is left in the buffer afterwards
};

class WriterPieces : public WriterTest, public testing::WithParamInterface<PieceCase> {};

TEST_P(WriterPieces, WriteCallsAndBufferAreExact) {
  const PieceCase& c = GetParam();
  StdoutWriter writer = make(c.capacity);
  for (const std::string& p : c.pieces) ASSERT_TRUE(writer.write(std::string_view(p)));
  // No script is set, so the fake takes each call whole and an entry here is the full content of
  // one call.
  EXPECT_EQ(fd_.writes(), c.writes);
  EXPECT_EQ(writer.buffered(), c.buffered);
  // writes() drops calls that carried no bytes, but even such a call would change last_fd. Its
  // initial -1 therefore shows that pieces that only wait make no call at all.
  EXPECT_EQ(fd_.last_fd, c.writes.empty() ? -1 : STDOUT_FILENO);
}

// Capacity 8 keeps the boundaries visible: spare is 8 minus the fill.
INSTANTIATE_TEST_SUITE_P(
    LineBuffering, WriterPieces,
    testing::Values(
        PieceCase{"TextWithoutLineFeedWaits", 8, {"abc"}, {}, "abc"},
        PieceCase{"EmptyPiecesDoNothing", 8, {"", "ab", ""}, {}, "ab"},
        PieceCase{"LineIntoEmptyBufferIsWrittenDirectly", 8, {"abc\n"}, {"abc\n"}, ""},
        PieceCase{"LineCompletingBufferedTextGoesOutInOneCall", 8, {"ab", "c\n"}, {"abc\n"}, ""},
        PieceCase{"TextAfterTheLastLineFeedStays", 8, {"ab", "cd\nef"}, {"abcd\n"}, "ef"},
        PieceCase{"LineFeedInTheMiddleSplitsThePiece", 8, {"ab\ncd"}, {"ab\n"}, "cd"},
        PieceCase{"SeveralLineFeedsSplitAtTheLast", 8, {"a\nb\nc"}, {"a\nb\n"}, "c"},
        PieceCase{"ExactlySpareWithBytesBufferedIsAppended", 8, {"abc", "defgh"}, {}, "abcdefgh"},
        PieceCase{"ExactlySpareWithEmptyBufferIsWrittenDirectly", 8, {"abcdefgh"}, {"abcdefgh"}, ""},
        PieceCase{"OneLessThanSpareIsAppended", 8, {"abcdefg"}, {}, "abcdefg"},
        PieceCase{"LongerThanSpareFlushesThenAppends", 8, {"abcde", "fghi"}, {"abcde"}, "fghi"},
        PieceCase{"LongerThanCapacityFlushesThenWritesDirectly", 8, {"ab", "0123456789"}, {"ab", "0123456789"}, ""},
        PieceCase{"FullBufferThenOneByteFlushes", 8, {"abc", "defgh", "i"}, {"abcdefgh"}, "i"},
        PieceCase{"LineExactlySpareIsAppendedThenFlushedInOneCall", 8, {"abcde", "fg\n"}, {"abcdefg\n"}, ""},
        PieceCase{"LineLongerThanSpareFlushesFirst", 8, {"abcdef", "gh\n"}, {"abcdef", "gh\n"}, ""},
        PieceCase{"LineAsLongAsCapacityGoesDirectlyAfterFlush", 8, {"ab", "0123456\n"}, {"ab", "0123456\n"}, ""},
        PieceCase{"TailExactlyCapacityAfterDirectLineIsWrittenDirectly", 8, {"x\n01234567"}, {"x\n", "01234567"}, ""},
        PieceCase{"TailLongerThanSpareAfterBufferedLine", 8, {"ab", "c\n012345678"}, {"abc\n", "012345678"}, ""},
        PieceCase{"RunLineCollectsAndGoesOutOnce",
                  1024,
                  {"Here's your key: ", "[1, 2, 3]", "!\n"},
                  {"Here's your key: [1, 2, 3]!\n"},
                  ""},
        PieceCase{"TwoLinesTwoCalls",
                  1024,
                  {"Here's your key: ", "[1]", "!\n", "And here's your flag: ", "[2]", "!\n"},
                  {"Here's your key: [1]!\n", "And here's your flag: [2]!\n"},
                  ""}),
    ByName());

// Renders the list separately from the writer, so that long lists can be compared without spelling
// them out. An empty list gives "[]".
std::string expected_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

TEST_F(WriterTest, ByteListRendersDecimalSeparatedByCommaSpace) {
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> three{7, 0, 255};
  // All byte values, so that numbers of one, two and three digits are each rendered.
  const std::vector<std::uint8_t> every = [] {
    std::vector<std::uint8_t> v(256);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
  }();

  // Large enough that each list waits for its line feed: the longest has 658 digits, 510 separator
  // characters and 2 brackets, 1170 in all. Each list and its "\n" then leave in a single call.
  StdoutWriter writer = make(4096);
  for (const auto* bytes : {&none, &three, &every}) {
    ASSERT_TRUE(writer.write(ByteList{*bytes}));
    ASSERT_TRUE(writer.write(std::string_view("\n")));
  }
  EXPECT_EQ(fd_.writes(), (Writes{"[]\n", "[7, 0, 255]\n", expected_list(every) + "\n"}));
  // Ties the helper to a literal, since the long list above is checked only against the helper's
  // own output.
  EXPECT_EQ(expected_list(three), "[7, 0, 255]");
}

TEST_F(WriterTest, ByteListFollowsTheSpareSizeBoundaries) {
  const std::vector<std::uint8_t> three{7, 0, 255};  // 11 characters
  {
    // Five characters leave a spare size of 11, just the length of the list.
    StdoutWriter writer = make(16);
    ASSERT_TRUE(writer.write(std::string_view("abcde")));
    ASSERT_TRUE(writer.write(ByteList{three}));  // exactly the spare size: appended, buffer full
    EXPECT_EQ(writer.buffered(), "abcde[7, 0, 255]");
    EXPECT_TRUE(fd_.calls.empty());
  }
  {
    // The list again equals the spare size, but with nothing waiting there is no earlier text to
    // join it to, so it skips the buffer.
    StdoutWriter writer = make(11);
    ASSERT_TRUE(writer.write(ByteList{three}));  // buffer empty, length equals capacity: direct
    EXPECT_EQ(fd_.writes(), (Writes{"[7, 0, 255]"}));
    EXPECT_EQ(writer.buffered(), "");
  }
}

TEST_F(WriterTest, ByteListAfterUnflushedLineFlushesFirst) {
  StdoutWriter writer = make(16);
  ASSERT_TRUE(writer.write(std::string_view("ab")));
  // Only the flush fails. The line feed has already been appended by then, which leaves a finished
  // line waiting in the buffer.
  fd_.script = {Step::fail(EPIPE)};
  ASSERT_FALSE(writer.write(std::string_view("\n")));
  ASSERT_EQ(writer.buffered(), "ab\n");
  const std::vector<std::uint8_t> one{42};
  // The script is used up, so calls succeed again. "[42]" would fit beside the 3 bytes waiting,
  // yet the finished line has to leave first rather than sit behind new text.
  ASSERT_TRUE(writer.write(ByteList{one}));
  EXPECT_EQ(fd_.writes(), (Writes{"ab\n"}));
  EXPECT_EQ(writer.buffered(), "[42]");
}

TEST_F(WriterTest, ByteListLongerThanCapacityReachesTheDescriptorWhole) {
  std::vector<std::uint8_t> bytes(400);
  // The cast keeps the value modulo 256. As 37 is odd, the first 256 entries are all different,
  // which would expose bytes that were swapped, lost or repeated.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  StdoutWriter writer = make(64);
  ASSERT_TRUE(writer.write(std::string_view("key: ")));
  ASSERT_TRUE(writer.write(ByteList{bytes}));
  EXPECT_EQ(fd_.received, "key: " + expected_list(bytes));
  // The waiting text must leave before the list, which at no less than 1200 characters cannot fit
  // in 64. How many calls the list itself takes is left open.
  EXPECT_EQ(fd_.writes().front(), "key: ");
  EXPECT_EQ(writer.buffered(), "");
}

TEST_F(WriterTest, FlushRetriesInterruptedCallsAndAsksForAllThatRemains) {
  StdoutWriter writer = make(16);
  ASSERT_TRUE(writer.write(std::string_view("abcdefgh")));
  // Nine bytes are due. EINTR makes no progress, so 9 are asked for again; taking 3 leaves 6, the
  // second EINTR repeats 6, taking 2 leaves 4, and the default Step accepts those.
  fd_.script = {Step::fail(EINTR), Step::take(3), Step::fail(EINTR), Step::take(2), Step{}};
  ASSERT_TRUE(writer.write(std::string_view("\n")));
  std::vector<std::size_t> asked;
  asked.reserve(fd_.calls.size());
  for (const auto& c : fd_.calls) asked.push_back(c.asked);
  EXPECT_EQ(asked, (std::vector<std::size_t>{9, 9, 6, 6, 4}));
  EXPECT_EQ(fd_.received, "abcdefgh\n");
  EXPECT_EQ(writer.buffered(), "");
}

TEST_F(WriterTest, BadDescriptorCountsAsWrittenWhenItIsNotOpen) {
  StdoutWriter writer = make(8, flagseal::test_support::not_open_fd);
  ASSERT_TRUE(writer.write(std::string_view("ab")));
  // The flush of "abc\n" delivers "a" and then meets EBADF. The writer treats the remaining "bc\n"
  // as written and empties its buffer, so the print succeeds.
  fd_.script = {Step::take(1), Step::fail(EBADF)};
  EXPECT_TRUE(writer.write(std::string_view("c\n")));
  EXPECT_EQ(writer.buffered(), "");
  fd_.script = {Step::fail(EBADF)};
  EXPECT_TRUE(writer.write(std::string_view("0123456789")));  // direct write
  ASSERT_TRUE(writer.write(std::string_view("xy")));
  EXPECT_EQ(writer.buffered(), "xy");
  // Only the byte really taken arrived; what EBADF swallowed shows up in accounted, not here.
  EXPECT_EQ(fd_.received, "a");
}

// Open, but not for writing: EBADF is an error like any other, on a flush and on a direct write.
TEST_F(WriterTest, BadDescriptorIsAnErrorWhenItIsOpen) {
  // This flag steers only the fake's own accounting. The writer learns that its descriptor is open
  // from the real one that open_fd() supplies below.
  fd_.open = true;
  StdoutWriter writer = make(8, flagseal::test_support::open_fd());
  const WriteResult bad_descriptor = std::unexpected(IoError(OsError{EBADF}));
  ASSERT_TRUE(writer.write(std::string_view("ab")));
  fd_.script = {Step::take(1), Step::fail(EBADF)};
  EXPECT_EQ(writer.write(std::string_view("c\n")), bad_descriptor);
  // One byte of "abc\n" was taken before the error, and just that byte leaves the buffer.
  EXPECT_EQ(writer.buffered(), "bc\n");
  fd_.script = {Step::fail(EBADF)};
  EXPECT_EQ(writer.write(std::string_view("0123456789")), bad_descriptor);  // flush first: fails
  // The default Step lets the waiting "bc\n" out, so the error now strikes the direct write of the
  // piece, none of which is kept.
  fd_.script = {Step{}, Step::fail(EBADF)};
  EXPECT_EQ(writer.write(std::string_view("0123456789")), bad_descriptor);  // flushed, then direct
  EXPECT_EQ(writer.buffered(), "");
  EXPECT_EQ(fd_.received, "abc\n");
}

TEST_F(WriterTest, ZeroByteWritesGiveTheirOwnErrors) {
  StdoutWriter writer = make(8);
  ASSERT_TRUE(writer.write(std::string_view("abcd")));
  // Two bytes of "abcd\n" go out and the next call takes none. That must end the flush with an
  // error instead of retrying without end, and "cd\n" stays for a later flush.
  fd_.script = {Step::take(2), Step::take(0)};
  EXPECT_EQ(writer.write(std::string_view("\n")), WriteResult(std::unexpected(IoError(flagseal::buffered_write_zero))));
  EXPECT_EQ(writer.buffered(), "cd\n");

  // A line into an empty buffer and a piece as long as the buffer are both written directly.
  for (std::string_view piece : {"ab\n", "01234567"}) {
    // A fresh writer for each piece keeps the buffer empty, which is what selects the direct path
    // and with it the other error value.
    StdoutWriter direct = make(8);
    fd_.script = {Step::take(1), Step::take(0)};
    EXPECT_EQ(direct.write(piece), WriteResult(std::unexpected(IoError(flagseal::whole_write_zero)))) << piece;
    EXPECT_EQ(direct.buffered(), "") << piece;
  }
}

TEST_F(WriterTest, FailurePartWayThroughFlushKeepsTheRestInOrder) {
  StdoutWriter writer = make(16);
  ASSERT_TRUE(writer.write(std::string_view("abcdef")));
  // The line part brings the buffer to "abcdefgh\n", 9 bytes. Three are taken before ENOSPC, so
  // the remaining 6 must move up to the front in order.
  fd_.script = {Step::take(3), Step::fail(ENOSPC)};
  EXPECT_EQ(writer.write(std::string_view("gh\nij")), WriteResult(std::unexpected(IoError(OsError{ENOSPC}))));
  // The error stops the piece: its tail "ij" was never taken.
  EXPECT_EQ(writer.buffered(), "defgh\n");
  // With the script used up the descriptor is healthy again, and a plain flush resumes at the
  // first byte not yet taken.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(fd_.writes(), (Writes{"abc", "defgh\n"}));
  EXPECT_EQ(writer.buffered(), "");
}

TEST_F(WriterTest, FailedDirectWriteLeavesNothingBuffered) {
  StdoutWriter writer = make(8);
  // A line longer than the buffer is written directly. After "0123" the call fails, and the rest
  // is dropped, not saved for a retry.
  fd_.script = {Step::take(4), Step::fail(EPIPE)};
  EXPECT_EQ(writer.write(std::string_view("0123456789\n")), WriteResult(std::unexpected(IoError(OsError{EPIPE}))));
  EXPECT_EQ(writer.buffered(), "");
  // The line "abc\n" goes first and fails after "ab". The tail "d" must not be buffered either, or
  // it would later appear without the text before it.
  fd_.script = {Step::take(2), Step::fail(EPIPE)};
  EXPECT_EQ(writer.write(std::string_view("abc\nd")), WriteResult(std::unexpected(IoError(OsError{EPIPE}))));
  EXPECT_EQ(writer.buffered(), "");
  EXPECT_EQ(fd_.received, "0123ab");
}

TEST_F(WriterTest, FailedFlushBeforeOverflowKeepsThePieceOut) {
  StdoutWriter writer = make(8);
  ASSERT_TRUE(writer.write(std::string_view("abcde")));
  // "fghi" needs 4 bytes and 3 are spare, so a flush comes first. When that fails no part of the
  // piece may enter the buffer, which stays exactly as it was.
  fd_.script = {Step::fail(EPIPE)};
  EXPECT_FALSE(writer.write(std::string_view("fghi")));
  EXPECT_EQ(writer.buffered(), "abcde");
}

TEST_F(WriterTest, UnbufferedWriterWritesEveryPieceStraightThrough) {
  StdoutWriter writer = make(8);
  writer.make_unbuffered();
  EXPECT_EQ(writer.capacity(), 0u);
  const std::vector<std::uint8_t> bytes{1, 2};
  ASSERT_TRUE(writer.write(std::string_view("ab")));
  ASSERT_TRUE(writer.write(std::string_view("c\nd")));
  ASSERT_TRUE(writer.write(ByteList{bytes}));
  ASSERT_TRUE(writer.write(std::string_view("")));
  EXPECT_EQ(fd_.writes(), (Writes{"ab", "c\n", "d", "[1, 2]"}));
  // Counts the calls themselves, because writes() would hide an empty one. The split "c\nd"
  // accounts for two, and the empty piece for none.
  EXPECT_EQ(fd_.calls.size(), 4u);
  EXPECT_EQ(writer.buffered(), "");
}

// The process-wide writer, on a pipe in place of descriptor 1. It ends unbuffered, so this is its only test.
TEST(ProcessStdout, PrintsWholeLinesAndFlushesTheRestAtExit) {
  int pipe_fds[2];
  // Non-blocking, because the write end stays open in this process: a read of the empty pipe would
  // otherwise wait forever where the test expects no output.
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  // Sends out what stdio still holds before descriptor 1 changes, so that the test runner's own
  // text cannot end up in the pipe.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
  // Takes what has arrived since the last drain. An empty pipe makes read return -1, which becomes
  // an empty string.
  auto drain = [&] {
    char buf[4096];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };

  const std::vector<std::uint8_t> key{7, 0, 255};
  flagseal::print_stdout(std::string_view("Here's your key: "), ByteList{key}, std::string_view("!\n"));
  const std::string line = drain();
  // No line feed, so this must wait in the buffer until the exit flush.
  flagseal::print_stdout(std::string_view("rest"));
  const std::string before_exit = drain();
  flagseal::flush_stdout_at_exit();
  const std::string at_exit = drain();
  // The exit flush left the writer unbuffered, so this arrives at once although it has no line
  // feed.
  flagseal::print_stdout(std::string_view("late"));
  const std::string late = drain();

  // Descriptor 1 is restored before the results are compared, so that a failure message reaches
  // the real output and not the pipe.
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(line, "Here's your key: [7, 0, 255]!\n");
  EXPECT_EQ(before_exit, "");
  EXPECT_EQ(at_exit, "rest");
  EXPECT_EQ(late, "late");
}

void print_key_line() {
  const std::vector<std::uint8_t> key{7, 0, 255};
  flagseal::print_stdout(std::string_view("Here's your key: "), ByteList{key}, std::string_view("!\n"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so this comes ahead of
// the test that leaves the process-wide writer unbuffered.
TEST(ProcessStdoutDeathTest, WriteErrorFailsThePrintAtItsOwnSourcePosition) {
  // The statement runs in a child process, which leaves the parent's descriptor 1 alone. Writes to
  // /dev/full fail with ENOSPC, number 28 on Linux. Status 3 marks a failed setup, so it cannot
  // pass for the expected 101. The pattern fixes the source file but accepts any line and column.
  EXPECT_EXIT(
      {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) != STDOUT_FILENO) _exit(3);
        _exit(flagseal::run_process(&print_key_line, 0, nullptr));
      },
      testing::ExitedWithCode(101),
      "^thread 'main' panicked at 'failed printing to stdout: No space left on device \\(os error 28\\)', "
      "src/runtime/console\\.cpp:[0-9]+:[0-9]+\n");
}

}  // namespace
