// Reading a serialized storage value back: the inverse of serialize_to_bytes, and undoing its layers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage_method.hpp"
#include "wipe.hpp"
#include "wiping_allocator.hpp"

namespace flagseal {

enum class LayerKind : std::uint8_t {
  Reversed = reversed_index,
  Xored = xored_index,
};

// A storage value as its serialized form describes it: the layers from the top down, then the leaf.
// Flat rather than a StorageMethod chain, so that neither reading nor releasing a chain of any length
// recurses. The layers and the leaf are the key or the flag in another form: every copy is wiped when it
// goes, and none is made but by a move.
template <std::size_t N>
struct ParsedValue {
  std::vector<LayerKind, WipingAllocator<LayerKind>> layers;
  std::array<std::uint8_t, N> leaf{};

  ParsedValue() = default;
  ParsedValue(ParsedValue&&) noexcept = default;
  ParsedValue& operator=(ParsedValue&&) noexcept = default;
  ParsedValue(const ParsedValue&) = delete;
  ParsedValue& operator=(const ParsedValue&) = delete;
  ~ParsedValue() { wipe(leaf); }

  friend bool operator==(const ParsedValue&, const ParsedValue&) = default;
};

// Why a byte sequence is no serialized StorageMethod<N>, and where that shows.
struct ParseError {
  enum class Kind : std::uint8_t {
    MissingLeafMarker,  // the bytes end where a variant index would begin
    CutIndex,           // fewer than index_size bytes are left for a variant index
    UnknownIndex,       // index_size bytes that read as no variant index
    LeafSize,           // other than N bytes follow the leaf's index
  };
  Kind kind;
  std::size_t offset;  // where that index, or the leaf's bytes, begin

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads indices from the front until the leaf's, then exactly N leaf bytes; nothing may follow.
template <std::size_t N>
[[nodiscard]] std::expected<ParsedValue<N>, ParseError> parse_serialized(std::span<const std::uint8_t> bytes) {
  ParsedValue<N> value;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = bytes.size() - at;
    if (left == 0) return std::unexpected(ParseError{ParseError::Kind::MissingLeafMarker, at});
    if (left < index_size) return std::unexpected(ParseError{ParseError::Kind::CutIndex, at});
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < index_size; ++i) index |= std::uint32_t{bytes[at + i]} << (8 * i);
    if (index == plain_index) break;
    if (index != reversed_index && index != xored_index) {
      return std::unexpected(ParseError{ParseError::Kind::UnknownIndex, at});
    }
    value.layers.push_back(static_cast<LayerKind>(index));
    at += index_size;
  }
  at += index_size;
  if (bytes.size() - at != N) return std::unexpected(ParseError{ParseError::Kind::LeafSize, at});
  std::ranges::copy(bytes.subspan(at), value.leaf.begin());
  return value;
}

// The bytes that went into plain: the leaf with its layers undone, the top one first. Reversing and
// masking each undo themselves.
template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> undo_layers(const ParsedValue<N>& value) {
  std::array<std::uint8_t, N> bytes = value.leaf;
  for (LayerKind layer : value.layers) {
    if (layer == LayerKind::Reversed) {
      reverse_leaf<N>(bytes);
    } else {
      mask_leaf<N>(bytes);
    }
  }
  return bytes;
}

}  // namespace flagseal
