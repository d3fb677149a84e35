// A random run of prints through the line-buffered writer, checked against what was printed, under
// injected write results. Whoever drives it makes the choices: a seeded generator in the property test,
// the fuzzer's input in the fuzz target.
#pragma once

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "console.hpp"
#include "fake_descriptor.hpp"

namespace flagseal::test_support {

// A broken promise of the writer. Thrown out of the scenario, never out of the writer's own calls.
struct ScenarioFailure {
  std::string what;
};

// Makes the scenario's choices: pick(n) is in [0, n); once exhausted the scenario stops starting prints.
template <class C>
concept Chooser = requires(C chooser, std::size_t n) {
  { chooser.pick(n) } -> std::same_as<std::size_t>;
  { chooser.exhausted() } -> std::same_as<bool>;
};

inline constexpr std::size_t scenario_capacities[] = {1, 2, 3, 8, 17, 64, 1024};

template <Chooser C>
class WriterScenario {
 public:
  WriterScenario(C& chooser, std::size_t capacity)
      : chooser_(chooser),
        capacity_(capacity),
        open_(chooser.pick(2) == 0),
        writer_(capacity, &fake_write, open_ ? open_fd() : not_open_fd) {
    fd_.open = open_;
    current = &fd_;
    fd_.next = [this] { return next_step(); };
  }
  ~WriterScenario() { current = nullptr; }
  WriterScenario(const WriterScenario&) = delete;
  WriterScenario& operator=(const WriterScenario&) = delete;

  void run(int prints) {
    for (int i = 0; i < prints && !chooser_.exhausted(); ++i) {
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
  // A piece as the scenario keeps it: its text, and the bytes when it goes to the writer as a byte list.
  struct TestPiece {
    std::string text;
    std::vector<std::uint8_t> bytes;
    bool is_list = false;
  };

  static void check(bool holds, std::string_view what) {
    if (!holds) throw ScenarioFailure{std::string(what)};
  }
  static bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
  }
  static std::string list_text(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(bytes[i]);
    }
    return out + "]";
  }

  std::size_t pick(std::size_t n) { return chooser_.pick(n); }

  TestPiece list_piece(std::size_t max_bytes) {
    TestPiece p;
    p.is_list = true;
    p.bytes.resize(pick(max_bytes + 1));
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(pick(256));
    p.text = list_text(p.bytes);
    return p;
  }

  Step next_step() {
    last_ = Step{};
    if (faults_) {
      const std::size_t roll = pick(100);
      if (roll < 15) {
        last_ = Step::take(1 + pick(8));
      } else if (roll < 23) {
        last_ = Step::fail(EINTR);
      } else if (roll < 28) {
        last_ = Step::fail(EBADF);
      } else if (roll < 34) {
        last_ = Step::fail(EPIPE);
      } else if (roll < 40) {
        last_ = Step::take(0);
      }
    }
    return last_;
  }

  TestPiece random_piece() {
    if (pick(4) == 0) return list_piece(std::min<std::size_t>(capacity_, 300));
    TestPiece p;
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

  // Writes the pieces in order. At the first error, checks what the failure left behind and returns
  // false; otherwise the pieces count as printed. after_each runs once every piece that went through.
  template <class AfterEach>
  bool print(const std::vector<TestPiece>& pieces, AfterEach after_each) {
    std::string before_failed = printed_;
    for (const TestPiece& p : pieces) {
      if (WriteResult r = write(p); !r) {
        check_error(r.error(), before_failed, before_failed + p.text);
        return false;
      }
      before_failed += p.text;
      after_each(before_failed);
    }
    printed_ = before_failed;
    return true;
  }

  void random_print() {
    std::vector<TestPiece> pieces(1 + pick(4));
    for (auto& p : pieces) p = random_piece();
    print(pieces, [this](const std::string& printed) {
      check(seen() == printed, "what was seen differs from what was printed");
      check(writer_.buffered().find('\n') == std::string_view::npos, "a finished line was left waiting");
      check(writer_.buffered().size() <= writer_.capacity(), "the buffer holds more than its capacity");
    });
  }

  // A piece that failed: nothing before it was lost, nothing beyond it appeared, and the order held.
  // Then one more flush on a healthy descriptor delivers exactly what was buffered.
  void check_error(const IoError& error, const std::string& lower, const std::string& upper) {
    const std::string now = seen();
    check(starts_with(now, lower), "a failed print lost earlier output");
    check(starts_with(upper, now), "a failed print wrote beyond its piece or out of order");
    if (last_.error == EPIPE || (last_.error == EBADF && open_)) {
      check(error == IoError(OsError{last_.error}), "a failed call came back as another error");
    } else {
      check(last_.error == 0 && last_.limit == 0, "an error without a failing write call");
      check(std::holds_alternative<SimpleError>(error) && std::get<SimpleError>(error).kind == ErrorKind::WriteZero,
            "a zero write came back as another error");
    }
    faults_ = false;
    const std::string buffered(writer_.buffered());
    const std::string accounted = fd_.accounted;
    check(writer_.flush().has_value(), "a flush on a healthy descriptor failed");
    check(fd_.accounted == accounted + buffered, "the flush did not deliver exactly what was buffered");
    check(writer_.buffered().empty(), "the flush left bytes in the buffer");
    printed_ = fd_.accounted;
  }

  // As at exit: one flush, then the buffer is dropped and later pieces go straight through.
  void exit_clean_up() {
    faults_ = false;
    check(writer_.flush().has_value(), "the exit flush failed");
    writer_.make_unbuffered();
    check(seen() == printed_, "the exit flush lost output");
  }

  // A line like the sealing run's: pieces without a line feed, then "!\n". If it fits strictly in the
  // buffer together with what already waits there, it costs exactly one write call.
  void line_print() {
    constexpr std::size_t max_pieces = 16;
    std::vector<TestPiece> pieces;
    std::string line;
    const std::size_t budget = pick(capacity_);
    while (pieces.size() < max_pieces) {
      TestPiece p;
      if (pick(2) == 0) {
        p = list_piece(capacity_ / 8);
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
    if (!print(pieces, [](const std::string&) {})) return;
    check(seen() == printed_, "what was seen differs from the line printed");
    if (!faults_ && waiting.size() + line.size() < writer_.capacity()) {
      check(fd_.calls.size() == calls_before + 1, "a line that fits took more than one write call");
      check(fd_.calls.back().written == waiting + line, "the one write call did not carry the whole line");
    }
  }

  C& chooser_;
  std::size_t capacity_;
  bool open_;  // on an open descriptor EBADF is an error, on one that is not it counts as written
  FakeDescriptor fd_;
  StdoutWriter writer_;
  std::string printed_;  // everything the writer has taken on so far
  bool faults_ = false;
  Step last_;
};

}  // namespace flagseal::test_support
