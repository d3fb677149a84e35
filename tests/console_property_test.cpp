// Randomized check of the line-buffered writer against what was printed, under injected write results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console.hpp"
#include "fake_descriptor.hpp"

namespace {

using flagseal::ByteList;
using flagseal::ErrorKind;
using flagseal::IoError;
using flagseal::OsError;
using flagseal::SimpleError;
using flagseal::StdoutWriter;
using flagseal::WriteResult;
using flagseal::testing_fake::FakeDescriptor;
using flagseal::testing_fake::Step;

// A piece as the test keeps it: its text, and the bytes when it goes to the writer as a byte list.
struct TestPiece {
  std::string text;
  std::vector<std::uint8_t> bytes;
  bool is_list = false;
};

std::string list_text(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

class Scenario {
 public:
  Scenario(std::uint32_t seed, std::size_t capacity)
      : rng_(seed), capacity_(capacity), writer_(capacity, &flagseal::testing_fake::fake_write) {
    flagseal::testing_fake::current = &fd_;
    fd_.next = [this] { return next_step(); };
  }
  ~Scenario() { flagseal::testing_fake::current = nullptr; }

  void run(int prints) {
    for (int i = 0; i < prints && !testing::Test::HasFatalFailure(); ++i) {
      faults_ = pick(2) == 0;
      if (capacity_ >= 32 && pick(3) == 0) {
        line_print();
      } else {
        random_print();
      }
      if (pick(200) == 0) exit_clean_up();
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Step next_step() {
    last_ = Step{};
    if (faults_) {
      const std::size_t roll = pick(100);
      if (roll < 15) last_ = Step::take(1 + pick(8));
      else if (roll < 23) last_ = Step::fail(EINTR);
      else if (roll < 28) last_ = Step::fail(EBADF);
      else if (roll < 34) last_ = Step::fail(EPIPE);
      else if (roll < 40) last_ = Step::take(0);
    }
    return last_;
  }

  TestPiece random_piece() {
    TestPiece p;
    if (pick(4) == 0) {
      p.is_list = true;
      p.bytes.resize(pick(std::min<std::size_t>(capacity_, 300) + 1));
      for (auto& b : p.bytes) b = static_cast<std::uint8_t>(pick(256));
      p.text = list_text(p.bytes);
      return p;
    }
    const std::size_t length = pick(std::min<std::size_t>(2 * capacity_ + 3, 3000));
    for (std::size_t i = 0; i < length; ++i) p.text += pick(8) == 0 ? '\n' : static_cast<char>('a' + pick(26));
    return p;
  }

  WriteResult write(const TestPiece& p) {
    if (p.is_list) return writer_.write(ByteList{p.bytes});
    return writer_.write(std::string_view(p.text));
  }

  // What the descriptor took (or was said to take) followed by what waits in the buffer.
  [[nodiscard]] std::string seen() const { return fd_.accounted + std::string(writer_.buffered()); }

  void random_print() {
    std::vector<TestPiece> pieces(1 + pick(4));
    for (auto& p : pieces) p = random_piece();
    std::string before_failed = printed_;
    WriteResult result;
    for (const TestPiece& p : pieces) {
      result = write(p);
      if (!result) {
        check_error(result.error(), before_failed, before_failed + p.text);
        return;
      }
      before_failed += p.text;
      ASSERT_EQ(seen(), before_failed);
      ASSERT_EQ(writer_.buffered().find('\n'), std::string_view::npos) << "a finished line was left waiting";
      ASSERT_LE(writer_.buffered().size(), writer_.capacity());
    }
    printed_ = before_failed;
  }

  // A piece that failed: nothing before it was lost, nothing beyond it appeared, and the order held.
  // Then one more flush on a healthy descriptor delivers exactly what was buffered.
  void check_error(const IoError& error, const std::string& lower, const std::string& upper) {
    const std::string now = seen();
    ASSERT_TRUE(starts_with(now, lower));
    ASSERT_TRUE(starts_with(upper, now));
    if (last_.error == EPIPE) {
      ASSERT_EQ(error, IoError(OsError{EPIPE}));
    } else {
      ASSERT_EQ(last_.error, 0);
      ASSERT_EQ(last_.limit, 0u);
      ASSERT_TRUE(std::holds_alternative<SimpleError>(error));
      ASSERT_EQ(std::get<SimpleError>(error).kind, ErrorKind::WriteZero);
    }
    faults_ = false;
    const std::string buffered(writer_.buffered());
    const std::string accounted = fd_.accounted;
    ASSERT_TRUE(writer_.flush());
    ASSERT_EQ(fd_.accounted, accounted + buffered);
    ASSERT_EQ(writer_.buffered(), "");
    printed_ = fd_.accounted;
  }

  // As at exit: one flush, then the buffer is dropped and later pieces go straight through.
  void exit_clean_up() {
    faults_ = false;
    ASSERT_TRUE(writer_.flush());
    writer_.make_unbuffered();
    ASSERT_EQ(seen(), printed_);
  }

  // A line like the sealing run's: pieces without a line feed, then "!\n". If it fits strictly in the
  // buffer together with what already waits there, it costs exactly one write call.
  void line_print() {
    std::vector<TestPiece> pieces;
    std::string line;
    const std::size_t budget = pick(capacity_);
    while (true) {
      TestPiece p;
      if (pick(2) == 0) {
        p.is_list = true;
        p.bytes.resize(pick(capacity_ / 8 + 1));
        for (auto& b : p.bytes) b = static_cast<std::uint8_t>(pick(256));
        p.text = list_text(p.bytes);
      } else {
        p.text.assign(pick(capacity_ / 4 + 1), static_cast<char>('a' + pick(26)));
      }
      if (line.size() + p.text.size() + 2 > budget) break;
      line += p.text;
      pieces.push_back(std::move(p));
    }
    pieces.push_back(TestPiece{"!\n", {}, false});
    line += "!\n";

    const std::string waiting(writer_.buffered());
    const std::size_t calls_before = fd_.calls.size();
    std::string before_failed = printed_;
    for (const TestPiece& p : pieces) {
      if (WriteResult r = write(p); !r) {
        check_error(r.error(), before_failed, before_failed + p.text);
        return;
      }
      before_failed += p.text;
    }
    printed_ = before_failed;
    ASSERT_EQ(seen(), printed_);
    if (!faults_ && waiting.size() + line.size() < writer_.capacity()) {
      ASSERT_EQ(fd_.calls.size(), calls_before + 1);
      ASSERT_EQ(fd_.calls.back().written, waiting + line);
    }
  }

  std::mt19937 rng_;
  std::size_t capacity_;
  FakeDescriptor fd_;
  StdoutWriter writer_;
  std::string printed_;  // everything the writer has taken on so far
  bool faults_ = false;
  Step last_;
};

class WriterProperty : public testing::TestWithParam<std::uint32_t> {};

TEST_P(WriterProperty, DeliversExactlyWhatWasPrintedInOrder) {
  const std::uint32_t seed = GetParam();
  constexpr std::size_t capacities[] = {1, 2, 3, 8, 17, 64, 1024};
  Scenario scenario(seed, capacities[seed % std::size(capacities)]);
  scenario.run(400);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WriterProperty, testing::Range<std::uint32_t>(1, 22));

}  // namespace
