// libFuzzer target for flagunseal's reading of a sealed pair: whatever it accepts, rebuilt as storage
// values and put out the way flagseal prints them, reads back to the same values, and so does a copy of
// that which a mail client folded and quoted. At a terminal, where the read ends once the pair looks
// complete, each of them ends neither before its pair nor after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "fake_descriptor.hpp"
#include "pair_format.hpp"
#include "sealed_pair.hpp"
#include "storage_method.hpp"
#include "storage_parser.hpp"

namespace {

using flagseal::LayerKind;
using flagseal::ParsedValue;
using flagseal::StorageMethod;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "unseal fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The chain that the parsed value describes, built from the leaf up.
template <std::size_t N>
StorageMethod<N> rebuild(const ParsedValue<N>& parsed) {
  StorageMethod<N> value = flagseal::plain(parsed.leaf);
  for (auto layer = parsed.layers.rbegin(); layer != parsed.layers.rend(); ++layer) {
    auto inner = std::make_unique<StorageMethod<N>>(std::move(value));
    if (*layer == LayerKind::Reversed) {
      value = StorageMethod<N>{typename StorageMethod<N>::Reversed{std::move(inner)}};
    } else {
      value = StorageMethod<N>{typename StorageMethod<N>::Xored{std::move(inner)}};
    }
  }
  return value;
}

template <std::size_t N>
void print_line(flagseal::StdoutWriter& writer, std::string_view opening, const ParsedValue<N>& parsed) {
  const auto bytes = flagseal::serialize_to_bytes(rebuild(parsed));
  if (!bytes) fail("serialization failed", "");
  if (!writer.write(opening) || !writer.write(flagseal::ByteList{*bytes}) || !writer.write(std::string_view("!\n"))) {
    fail("the writer refused", "");
  }
}

// The printed pair as a copy may leave it: each line quoted as mail and folded every `width` bytes, in
// CRLF, with text around it.
std::string mangled(std::string_view printed, std::size_t width) {
  std::string out = "Hi,\r\n";
  for (std::size_t at = 0; at < printed.size(); at += width) {
    std::string_view piece = printed.substr(at, width);
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    out.append("> ").append(piece).append("\r\n");
  }
  return out + "Thanks\r\n";
}

// A terminal hands the text over line by line, and the read ends at the first line after which the pair
// looks complete: what was read by then gives the same pair, and a pair whose last line has ended
// looks complete. The watcher asked after each line, going on where it stopped, answers as one asked
// once about all of it. A terminal hands over no UTF-16.
void check_terminal_end(std::string_view text, const flagseal::SealedPair& pair) {
  if (flagseal::in_utf16(text)) return;
  flagseal::PairWatch watch;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    const std::string_view read = text.substr(0, end + 1);
    const bool complete = watch.complete(read);
    if (complete != flagseal::pair_complete(read)) fail("the watcher and a fresh look disagree", text);
    if (!complete) continue;
    const auto early = flagseal::parse_sealed_pair(read);
    if (!early || early->key != pair.key || early->flag != pair.flag) fail("the read at a terminal ends early", text);
    return;
  }
  const std::string ended = std::string(text) + "\n";
  if (watch.complete(ended) && flagseal::pair_complete(ended)) return;
  fail("the read at a terminal waits after the pair", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pair = flagseal::parse_sealed_pair(text);
  if (!pair) {
    if (flagseal::describe(pair.error()).empty()) fail("an error without a message", text);
    return 0;
  }
  flagseal::test_support::FakeDescriptor descriptor;
  flagseal::test_support::current = &descriptor;
  {
    flagseal::StdoutWriter writer(flagseal::stdout_capacity, &flagseal::test_support::fake_write);
    print_line(writer, flagseal::key_opening, pair->key);
    print_line(writer, flagseal::flag_opening, pair->flag);
    if (!writer.flush()) fail("the writer refused", "");
  }
  flagseal::test_support::current = nullptr;
  // The values are what the numbers say, whatever the form around them: read back from the lines as
  // flagseal prints them, and from a copy that mangled those, they are the same.
  const auto again = flagseal::parse_sealed_pair(descriptor.received);
  if (!again || again->key != pair->key || again->flag != pair->flag) fail("the printed form reads otherwise", text);
  const auto copied = flagseal::parse_sealed_pair(mangled(descriptor.received, 1 + size % 97));
  if (!copied || copied->key != pair->key || copied->flag != pair->flag) fail("a mangled copy reads otherwise", text);
  check_terminal_end(text, *pair);
  check_terminal_end(mangled(descriptor.received, 1 + size % 97), *pair);
  return 0;
}
