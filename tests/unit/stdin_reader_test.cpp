#include "stdin_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "stack_layout.hpp"

namespace {

using flagseal::BufferedReader;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  [[nodiscard]] int reader() const { return fds_[0]; }
  [[nodiscard]] int writer() const { return fds_[1]; }

  void put(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fds_[2];
};

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<std::uint8_t> request(BufferedReader& reader, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  auto n = reader.read(out);
  EXPECT_TRUE(n.has_value()) << (n ? 0 : n.error().code);
  out.resize(n.value_or(0));
  return out;
}

// The bytes of one read beyond the request wait in the buffer, and are served before any new read.
TEST(BufferedReader, KeepsTheRestOfOneReadForLaterRequests) {
  Pipe pipe;
  BufferedReader reader(pipe.reader());
  const auto first = counting(100);
  pipe.put(first);
  EXPECT_EQ(request(reader, 64), std::vector(first.begin(), first.begin() + 64));
  const auto second = counting(50, 100);
  pipe.put(second);
  EXPECT_EQ(request(reader, 64), std::vector(first.begin() + 64, first.end()));
  EXPECT_EQ(request(reader, 64), second);
}

// One read asks for the whole 8 KiB: what a small request leaves behind is exactly the rest of that.
TEST(BufferedReader, FillsTheWholeBufferWithOneRead) {
  Pipe pipe;
  BufferedReader reader(pipe.reader());
  const auto input = counting(9000);
  pipe.put(input);
  EXPECT_EQ(request(reader, 64).size(), 64u);
  EXPECT_EQ(request(reader, 9000), std::vector(input.begin() + 64, input.begin() + 8192));
  EXPECT_EQ(request(reader, 9000), std::vector(input.begin() + 8192, input.end()));
}

// What the buffer holds, with the bytes counting() puts in their places.
std::vector<std::uint8_t> held(const BufferedReader& reader, std::size_t n) {
  return {reader.buffer().begin(), reader.buffer().begin() + static_cast<std::ptrdiff_t>(n)};
}

// The bytes handed out are the caller's alone: the buffer keeps only what is still to come, and a
// discard leaves nothing.
TEST(BufferedReader, WipesWhatItHandsOutAndWhatItDiscards) {
  Pipe pipe;
  BufferedReader reader(pipe.reader());
  const auto input = counting(100, 1);
  pipe.put(input);
  EXPECT_EQ(request(reader, 64), std::vector(input.begin(), input.begin() + 64));
  std::vector<std::uint8_t> expected(64, 0);
  expected.insert(expected.end(), input.begin() + 64, input.end());
  EXPECT_EQ(held(reader, 100), expected);

  reader.discard();
  EXPECT_EQ(held(reader, 100), std::vector<std::uint8_t>(100, 0));
  const auto later = counting(10, 200);
  pipe.put(later);
  EXPECT_EQ(request(reader, 64), later);  // the discarded rest is not served
}

TEST(BufferedReader, EndOfInputAndAClosedDescriptorReadAsEmpty) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  BufferedReader at_end(fds[0]);
  EXPECT_EQ(request(at_end, 64).size(), 0u);
  close(fds[0]);
  BufferedReader not_open(fds[0]);
  EXPECT_EQ(request(not_open, 64).size(), 0u);
}

TEST(BufferedReader, ADescriptorOpenForWritingOnlyIsAnError) {
  const int write_only = open("/dev/null", O_WRONLY);
  ASSERT_GE(write_only, 0);
  BufferedReader reader(write_only);
  std::vector<std::uint8_t> out(64);
  EXPECT_EQ(reader.read(out), std::unexpected(flagseal::OsError{EBADF}));
  close(write_only);
}

TEST(BufferedReader, ReturnsOtherErrorsWithoutRetrying) {
  Pipe empty;
  ASSERT_EQ(fcntl(empty.reader(), F_SETFL, O_NONBLOCK), 0);
  BufferedReader would_block(empty.reader());
  std::vector<std::uint8_t> out(64);
  EXPECT_EQ(would_block.read(out), std::unexpected(flagseal::OsError{EAGAIN}));

  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  BufferedReader is_directory(directory);
  EXPECT_EQ(is_directory.read(out), std::unexpected(flagseal::OsError{EISDIR}));
  close(directory);
}

// read_to_end: each piece a record of its own on a sequenced-packet socket, which one read returns by
// itself; then the writer closes.
struct ToEndCase {
  const char* name;
  std::vector<std::size_t> pieces;
  std::size_t expected;  // what read_to_end returns into a 64-byte span
};

class ReadToEnd : public testing::TestWithParam<ToEndCase> {};

TEST_P(ReadToEnd, FillsUpToTheEndOfInputOrRefusesMore) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  BufferedReader reader(fds[0]);
  std::vector<std::uint8_t> input;
  for (const std::size_t size : GetParam().pieces) {
    const auto piece = counting(size, static_cast<std::uint8_t>(input.size() + 1));
    ASSERT_EQ(write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    input.insert(input.end(), piece.begin(), piece.end());
  }
  close(fds[1]);
  std::vector<std::uint8_t> out(64, 0xee);
  const auto n = reader.read_to_end(out);
  ASSERT_TRUE(n.has_value()) << n.error().code;
  EXPECT_EQ(*n, GetParam().expected);
  if (*n <= out.size()) {
    EXPECT_EQ(std::vector(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), input);
  } else {
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0));  // refused: nothing of it kept
  }
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ReadToEnd,
                         testing::Values(ToEndCase{"Empty", {}, 0}, ToEndCase{"OnePiece", {10}, 10},
                                         ToEndCase{"ThreePieces", {5, 1, 20}, 26},
                                         ToEndCase{"Exactly64InTwo", {32, 32}, 64},
                                         ToEndCase{"Exactly64InOne", {64}, 64}, ToEndCase{"OneMoreLater", {64, 1}, 65},
                                         ToEndCase{"SixtyFiveAtOnce", {65}, 65},
                                         ToEndCase{"MoreThanTheBuffer", {8192, 808}, 65}),
                         [](const auto& info) { return std::string(info.param.name); });

// Out of any frame, so that only what the calls left can be found below the caller's.
constexpr std::size_t dead_span = 4096;
std::array<unsigned char, dead_span> dead_stack;

// The frame address of a call made from the caller: where the caller's callees' frames begin.
[[gnu::noinline]] std::uintptr_t callee_frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Paints the stack that read_to_end will take, runs it, and copies that stack out before any other call
// reuses it.
[[gnu::noinline]] void copy_dead_stack_after_read_to_end(BufferedReader& reader, std::span<std::uint8_t> out) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the stack below this frame, by its address
  auto* low = reinterpret_cast<volatile unsigned char*>(callee_frame() - dead_span);
  for (std::size_t i = 0; i < dead_span; ++i) low[i] = 0x5a;
  bool newline_beyond = false;
  (void)reader.read_to_end(out, &newline_beyond);
  for (std::size_t i = 0; i < dead_span; ++i) dead_stack[i] = low[i];
}

// The byte beyond the 64 that makes the input too long is read into a frame of its own, and wiped there:
// of two runs that differ only in it, neither leaves its byte where the other leaves its own.
TEST(ReadToEnd, TheRefusedByteLeavesNoTraceOnTheStack) {
  if (!flagseal::test_support::frames_as_compiled) GTEST_SKIP() << "frames laid out by AddressSanitizer";
  std::array<std::array<unsigned char, dead_span>, 2> left{};
  const std::array<std::uint8_t, 2> beyond{0xa7, 0x3c};
  for (std::size_t run = 0; run < 2; ++run) {
    Pipe input;
    std::vector<std::uint8_t> bytes(64, 'x');
    bytes.push_back(beyond[run]);
    input.put(bytes);  // one read takes all of it: the writer need not close
    const auto reader = std::make_unique<BufferedReader>(input.reader());
    std::vector<std::uint8_t> out(64);
    copy_dead_stack_after_read_to_end(*reader, out);
    left[run] = dead_stack;
  }
  // Pointers differ between the runs; only a place that holds each run's own byte is the byte's trace.
  for (std::size_t i = 0; i < dead_span; ++i) {
    EXPECT_FALSE(left[0][i] == beyond[0] && left[1][i] == beyond[1]) << "at " << i << " below the caller's callees";
  }
}

TEST(ReadToEnd, FailsAtALaterReadThatFails) {
  Pipe open_writer;
  ASSERT_EQ(fcntl(open_writer.reader(), F_SETFL, O_NONBLOCK), 0);
  open_writer.put(counting(10));
  BufferedReader reader(open_writer.reader());
  std::vector<std::uint8_t> out(64);
  EXPECT_EQ(reader.read_to_end(out), std::unexpected(flagseal::OsError{EAGAIN}));
}

// A signal arrives during a blocking read, installed without SA_RESTART. Should the reader retry, the
// second signal feeds it a byte, so the test fails instead of hanging.
int interrupt_feed = -1;
int interrupts = 0;
void on_alarm(int) {
  if (++interrupts == 2) {
    [[maybe_unused]] const ssize_t fed = write(interrupt_feed, "x", 1);
  }
}

TEST(BufferedReader, AnInterruptedReadIsAnError) {
  Pipe blocking;
  interrupt_feed = blocking.writer();
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const itimerval every_20ms{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);

  BufferedReader reader(blocking.reader());
  std::vector<std::uint8_t> out(64);
  const auto outcome = reader.read(out);

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(outcome, std::unexpected(flagseal::OsError{EINTR}));
}

}  // namespace
