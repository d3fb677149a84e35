// The layered storage value: N bytes under a chain of Reversed and Xored layers, and its serialized form.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "text_sink.hpp"
#include "wipe.hpp"
#include "wiping_allocator.hpp"

namespace flagseal {

// Every Xored layer masks every leaf byte with this one constant.
inline constexpr std::uint8_t layer_mask = 0xA5;

// The serialized form writes each value's tag as its variant index, in index_size little-endian bytes.
inline constexpr std::uint32_t plain_index = 0;
inline constexpr std::uint32_t reversed_index = 1;
inline constexpr std::uint32_t xored_index = 2;
inline constexpr std::size_t index_size = 4;

// A serializer that could not take bytes. The in-memory serializers below never produce one.
struct SerializeError {
  std::string_view reason;

  friend bool operator==(const SerializeError&, const SerializeError&) = default;
  friend void write_debug(TextSink& out, const SerializeError& e) noexcept {
    out.put("SerializeError { reason: \"");
    out.put(e.reason);
    out.put("\" }");
  }
};

using SerializeResult = std::expected<void, SerializeError>;

template <class S>
class TupleWriter;

// What a value's serialization routine calls. write_variant runs the carried value's routine, given as a
// callable taking the serializer, after the index; a tuple writer takes the elements one at a time.
template <class S>
concept Serializer = requires(S& s, std::string_view name, std::uint32_t index, std::uint8_t byte, std::size_t n,
                              SerializeResult (*carried)(S&)) {
  { s.write_variant(name, index, name, carried) } -> std::same_as<SerializeResult>;
  { s.begin_tuple(n) } -> std::same_as<std::expected<TupleWriter<S>, SerializeError>>;
  { s.write_byte(byte) } -> std::same_as<SerializeResult>;
};

// What a sink adds to SerializerBase, which provides the rest: how four index bytes and one data byte go out.
template <class S>
concept SerializerSink = requires(S& s, std::uint32_t index, std::uint8_t byte) {
  { s.write_index(index) } -> std::same_as<SerializeResult>;
  { s.write_byte(byte) } -> std::same_as<SerializeResult>;
};

template <std::size_t N>
struct StorageMethod {
  // The leaf's bytes are a secret's: every copy is wiped when it goes, a moved-from one too.
  struct Plain {
    std::array<std::uint8_t, N> bytes;

    ~Plain() { wipe(bytes); }
  };
  struct Reversed {
    std::unique_ptr<StorageMethod> inner;
  };
  struct Xored {
    std::unique_ptr<StorageMethod> inner;
  };
  // The variant's index is the tag: plain_index, reversed_index, xored_index.
  std::variant<Plain, Reversed, Xored> layer;

  template <Serializer S>
  [[nodiscard]] SerializeResult serialize(S& ser) const;
};

// write_variant and begin_tuple, shared by both sinks. Self is still incomplete here, so the members
// rather than the class carry the SerializerSink constraint.
template <class Self>
class SerializerBase {
 public:
  template <class WriteValue>
  requires SerializerSink<Self>
  [[nodiscard]] SerializeResult write_variant(std::string_view /*type*/, std::uint32_t index,
                                              std::string_view /*variant*/, WriteValue&& write_value) {
    Self& self = static_cast<Self&>(*this);
    if (auto r = self.write_index(index); !r) return r;
    return std::forward<WriteValue>(write_value)(self);
  }

  [[nodiscard]] std::expected<TupleWriter<Self>, SerializeError> begin_tuple(std::size_t /*n*/) requires
      SerializerSink<Self> {
    return TupleWriter<Self>(static_cast<Self&>(*this));
  }
};

template <class S>
class TupleWriter {
 public:
  explicit TupleWriter(S& ser) noexcept : ser_(&ser) {}

  // The arrays here hold bytes only, and a byte's routine is one write_byte.
  [[nodiscard]] SerializeResult write_element(std::uint8_t element) { return ser_->write_byte(element); }
  [[nodiscard]] SerializeResult end_tuple() { return {}; }

 private:
  S* ser_;
};

// Counts the bytes a value serializes to. Has no limit, so never refuses.
class SizeCounter : public SerializerBase<SizeCounter> {
 public:
  std::uint64_t count = 0;

  [[nodiscard]] SerializeResult write_index(std::uint32_t) {
    count += index_size;
    return {};
  }
  [[nodiscard]] SerializeResult write_byte(std::uint8_t) {
    count += 1;
    return {};
  }
};

// A serialized value: it holds the leaf's bytes, so its block is wiped when it is released.
using SerializedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Appends the serialized bytes to a vector. Memory takes everything, so never refuses.
class VectorWriter : public SerializerBase<VectorWriter> {
 public:
  explicit VectorWriter(SerializedBytes& out) noexcept : out_(&out) {}

  [[nodiscard]] SerializeResult write_index(std::uint32_t index) {
    for (std::size_t i = 0; i < index_size; ++i) out_->push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    return {};
  }
  [[nodiscard]] SerializeResult write_byte(std::uint8_t byte) {
    out_->push_back(byte);
    return {};
  }

 private:
  SerializedBytes* out_;
};

namespace arrays {

// A fixed-size array goes out as a tuple of exactly N elements, with no length prefix.
template <class T, std::size_t N, Serializer S>
[[nodiscard]] SerializeResult serialize(const std::array<T, N>& data, S& ser) {
  auto tuple = ser.begin_tuple(N);
  if (!tuple) return std::unexpected(tuple.error());
  for (const T& element : data) {
    if (auto r = tuple->write_element(element); !r) return r;
  }
  return tuple->end_tuple();
}

}  // namespace arrays

template <std::size_t N>
template <Serializer S>
SerializeResult StorageMethod<N>::serialize(S& ser) const {
  static_assert(std::is_same_v<std::variant_alternative_t<plain_index, decltype(layer)>, Plain> &&
                std::is_same_v<std::variant_alternative_t<reversed_index, decltype(layer)>, Reversed> &&
                std::is_same_v<std::variant_alternative_t<xored_index, decltype(layer)>, Xored>);
  if (const auto* leaf = std::get_if<Plain>(&layer)) {
    return ser.write_variant("StorageMethod", plain_index, "Plain",
                             [leaf](S& s) { return arrays::serialize(leaf->bytes, s); });
  }
  if (const auto* reversed = std::get_if<Reversed>(&layer)) {
    return ser.write_variant("StorageMethod", reversed_index, "Reversed",
                             [reversed](S& s) { return reversed->inner->serialize(s); });
  }
  const auto& xored = std::get<Xored>(layer);
  return ser.write_variant("StorageMethod", xored_index, "Xored", [&xored](S& s) { return xored.inner->serialize(s); });
}

template <std::size_t N>
[[nodiscard]] StorageMethod<N> plain(const std::array<std::uint8_t, N>& orig) {
  return StorageMethod<N>{typename StorageMethod<N>::Plain{orig}};
}

// The value beneath the top layer, or null for a bare leaf.
template <std::size_t N>
[[nodiscard]] const StorageMethod<N>* inner_of(const StorageMethod<N>& value) noexcept {
  if (const auto* r = std::get_if<typename StorageMethod<N>::Reversed>(&value.layer)) return r->inner.get();
  if (const auto* x = std::get_if<typename StorageMethod<N>::Xored>(&value.layer)) return x->inner.get();
  return nullptr;
}

// The two leaf operations; each undoes itself. Out of line, on the leaf where it lies: inlined, an
// optimising compiler builds the result in a temporary of the caller's frame, a copy of the leaf that no
// destructor wipes. What they leave in registers is cleared as they return.
template <std::size_t N>
[[gnu::noinline]] FLAGSEAL_CLEARS_REGISTERS void reverse_leaf(std::array<std::uint8_t, N>& bytes) noexcept {
  std::ranges::reverse(bytes);
}

template <std::size_t N>
[[gnu::noinline]] FLAGSEAL_CLEARS_REGISTERS void mask_leaf(std::array<std::uint8_t, N>& bytes) noexcept {
  for (std::uint8_t& b : bytes) b ^= layer_mask;
}

namespace detail {

template <std::size_t N>
std::unique_ptr<StorageMethod<N>>* inner_pointer(StorageMethod<N>& value) noexcept {
  if (auto* r = std::get_if<typename StorageMethod<N>::Reversed>(&value.layer)) return &r->inner;
  if (auto* x = std::get_if<typename StorageMethod<N>::Xored>(&value.layer)) return &x->inner;
  return nullptr;
}

// One level of a rebuild: transform the leaf in place, or move the value beneath out, rebuild it,
// put it in fresh storage and release the old block, which holds only a moved-from value by then.
template <std::size_t N, class LeafOp, class Recurse>
StorageMethod<N> rebuild_level(StorageMethod<N> value, LeafOp leaf_op, Recurse recurse) {
  std::unique_ptr<StorageMethod<N>>* inner = inner_pointer(value);
  if (inner == nullptr) {
    leaf_op(std::get<typename StorageMethod<N>::Plain>(value.layer).bytes);
    return value;
  }
  StorageMethod<N> rebuilt = recurse(std::move(**inner));
  *inner = std::make_unique<StorageMethod<N>>(std::move(rebuilt));
  return value;
}

}  // namespace detail

// Same chain shape, leaf reversed; every level is rebuilt in fresh storage.
template <std::size_t N>
[[nodiscard]] StorageMethod<N> reverse_inner(StorageMethod<N> value) {
  return detail::rebuild_level(
      std::move(value), [](auto& bytes) { reverse_leaf<N>(bytes); },
      [](StorageMethod<N> beneath) { return reverse_inner(std::move(beneath)); });
}

// Same chain shape, leaf masked; every level is rebuilt in fresh storage.
template <std::size_t N>
[[nodiscard]] StorageMethod<N> xor_inner(StorageMethod<N> value) {
  return detail::rebuild_level(
      std::move(value), [](auto& bytes) { mask_leaf<N>(bytes); },
      [](StorageMethod<N> beneath) { return xor_inner(std::move(beneath)); });
}

// Reverses the leaf and records it with a new Reversed layer on top.
template <std::size_t N>
[[nodiscard]] StorageMethod<N> reverse(StorageMethod<N> value) {
  auto inner = std::make_unique<StorageMethod<N>>(reverse_inner(std::move(value)));
  return StorageMethod<N>{typename StorageMethod<N>::Reversed{std::move(inner)}};
}

// Masks the leaf and records it with a new Xored layer on top. (`xor` itself is a C++ token.)
template <std::size_t N>
[[nodiscard]] StorageMethod<N> xor_(StorageMethod<N> value) {
  auto inner = std::make_unique<StorageMethod<N>>(xor_inner(std::move(value)));
  return StorageMethod<N>{typename StorageMethod<N>::Xored{std::move(inner)}};
}

// Counts first, then writes into a vector of exactly that capacity, so it never grows.
// The sinks are parameters only so that tests can inject failing ones.
template <class Counter = SizeCounter, class Writer = VectorWriter, std::size_t N>
[[nodiscard]] std::expected<SerializedBytes, SerializeError> serialize_to_bytes(const StorageMethod<N>& value) {
  Counter counter;
  if (auto r = value.serialize(counter); !r) return std::unexpected(r.error());
  SerializedBytes bytes;
  bytes.reserve(counter.count);
  Writer writer(bytes);
  if (auto r = value.serialize(writer); !r) return std::unexpected(r.error());
  return bytes;
}

}  // namespace flagseal
