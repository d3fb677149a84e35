// libFuzzer target for flagunseal's reading of a sealed pair: whatever it accepts, rebuilt as storage
// values and put out the way flagseal prints them, gives the input's lines back.
#include <algorithm>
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

// A Markdown code fence: three or more of one backtick or tilde, then perhaps blanks and one word.
bool is_fence(std::string_view line) {
  if (line.size() < 3 || (line[0] != '`' && line[0] != '~') || line.substr(0, 3) != std::string(3, line[0])) {
    return false;
  }
  std::string_view rest = line.substr(std::min(line.find_first_not_of(line[0]), line.size()));
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const std::size_t word = std::min(
      rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_+"), rest.size());
  return rest.find_first_not_of(" \t", word) == std::string_view::npos;
}

// The input as flagseal would have printed it if it was accepted: without carriage returns before line
// feeds, without the spaces and tabs before a line and after its closing "!", without empty lines or
// lines of blanks, and without fences (an accepted pair has them only around its lines), every line
// ended by a line feed.
std::string printed_form(std::string_view text) {
  std::string out;
  for (bool last = false; !last;) {
    const std::size_t feed = text.find('\n');
    last = feed == std::string_view::npos;
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(last ? text.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (const std::size_t end = line.find_last_not_of(" \t"); end != std::string_view::npos && line[end] == '!') {
      line = line.substr(0, end + 1);
    }
    if (!line.empty() && !is_fence(line)) out.append(line).append("\n");
  }
  return out;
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
  if (descriptor.received != printed_form(text)) fail("accepted input that prints otherwise", text);
  return 0;
}
