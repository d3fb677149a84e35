// Layer operations, their allocation pattern, the serialized form of storage values and reading it back.
#include "storage_method.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <string.h>

#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "pair_format.hpp"
#include "storage_parser.hpp"

// Every heap allocation and release of this test binary is recorded while a Recording is alive.
namespace {
// The defaulted equality compares both the kind of event and the address, so a whole recorded
// sequence can be checked against an expected one with a single EXPECT_EQ.
struct HeapEvent {
  bool allocation;
  const void* block;
  friend bool operator==(const HeapEvent&, const HeapEvent&) = default;
};
// A fixed array, because record() runs inside operator new, and a growing container would call
// back into it. Events past the 256th are dropped without notice, so a recorded stretch must stay
// shorter; the longest one here, a rebuild of ten layers, has 21.
constexpr std::size_t max_events = 256;
HeapEvent events[max_events];
std::size_t event_count = 0;
bool recording = false;

void record(bool allocation, void* block) {
  if (recording && event_count < max_events) events[event_count++] = {allocation, block};
}

// The log is global and restarts from zero here, so two Recordings must not overlap.
struct Recording {
  Recording() {
    event_count = 0;
    recording = true;
  }
  ~Recording() { recording = false; }
};

// Byte runs looked for in every block as it is released, while a Watch is alive; how many blocks held one.
std::vector<std::vector<std::uint8_t>> watched;
// Goes up once per matching run, so a block holding two of the runs counts twice. The tests
// compare it with zero, where that makes no difference.
int released_holding_watched = 0;

// Searches the full usable size, which may exceed what was asked for, so bytes in the slack are
// found too. With no Watch alive, `watched` is empty and the loop does nothing.
void look_into(void* block) {
  if (block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  for (const std::vector<std::uint8_t>& run : watched) {
    if (memmem(block, size, run.data(), run.size()) != nullptr) ++released_holding_watched;
  }
}

struct Watch {
  explicit Watch(std::vector<std::vector<std::uint8_t>> runs) {
    released_holding_watched = 0;
    watched = std::move(runs);
  }
  // Moving the runs out empties `watched` before their own blocks are released. Those blocks hold
  // the very bytes looked for, and would be searched through a vector in the middle of its
  // destruction if they were freed in place.
  ~Watch() { const auto gone = std::move(watched); }
};

// What was recorded since the Recording began; nothing more is recorded after this.
std::vector<HeapEvent> stop_recording() {
  // Must come first: the vector built for the return value allocates, and would otherwise add an
  // event to the log.
  recording = false;
  return {events, events + event_count};
}
}  // namespace

// Blocks come from malloc, as operator delete gives them back to free; the nothrow form too, which
// GoogleTest makes its test objects with from 1.15 on. Each out of line: inlined into a caller, g++ sees
// malloc's block go to operator delete, or operator new's go to free, and warns of a mismatch that the
// forms, replaced together, do not have.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) record(true, p);
  return p;
}
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p != nullptr) record(false, p);
  look_into(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// The leaf sizes of the typed tests, named: CTest lists a typed case by its type, as in
// LayerTest.PalindromeKeepsItsBytesButGainsALayer<Key32>. (CMake 3.25's discovery misreads the names that
// a TYPED_TEST_SUITE name generator gives.) At global scope the printed type has no namespace in it.
struct Key32 : std::integral_constant<std::size_t, flagseal::key_size> {};
struct Flag64 : std::integral_constant<std::size_t, flagseal::flag_size> {};

namespace flagseal {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> iota_bytes() {
  // The values are all different for sizes up to 256, so a reversal or a misplaced byte shows in a
  // comparison.
  std::array<std::uint8_t, N> a{};
  std::iota(a.begin(), a.end(), std::uint8_t{0});
  return a;
}

// Tags from the top of the chain down to the leaf, as letters: R, X, P.
template <std::size_t N>
std::string shape(const StorageMethod<N>& value) {
  std::string s;
  for (const StorageMethod<N>* v = &value;;) {
    // The variant index picks the letter: 0 is P, 1 is R, 2 is X. The letter is added before
    // stepping inward, so the leaf's P is in the string when inner_of() returns null.
    s += "PRX"[v->layer.index()];
    v = inner_of(*v);
    if (v == nullptr) return s;
  }
}

template <std::size_t N>
const std::array<std::uint8_t, N>& leaf(const StorageMethod<N>& value) {
  // The result refers into `value`, so it must not outlive it. Callers that pass a temporary copy
  // the array in the same statement.
  const StorageMethod<N>* v = &value;
  while (const StorageMethod<N>* inner = inner_of(*v)) v = inner;
  return std::get<typename StorageMethod<N>::Plain>(v->layer).bytes;
}

// The blocks of a chain, from the one beneath the top down to the one holding the leaf.
template <std::size_t N>
std::vector<const void*> blocks(const StorageMethod<N>& value) {
  // The top value is left out because it lives in the caller's variable, not in a heap block. The
  // addresses are compared with those operator new returned, which relies on a value sitting at
  // the start of its block.
  std::vector<const void*> out;
  for (const StorageMethod<N>* v = inner_of(value); v != nullptr; v = inner_of(*v)) out.push_back(v);
  return out;
}

template <std::size_t N>
StorageMethod<N> apply(StorageMethod<N> value, std::string_view ops) {
  // The first letter ends up innermost, so the shape is `ops` backwards followed by P: "RXX" gives
  // "XXRP". Any letter other than R counts as a mask.
  for (char op : ops) value = op == 'R' ? reverse(std::move(value)) : xor_(std::move(value));
  return value;
}

template <std::size_t N>
std::array<std::uint8_t, N> reversed(std::array<std::uint8_t, N> a) {
  std::ranges::reverse(a);
  return a;
}
template <std::size_t N>
std::array<std::uint8_t, N> masked(std::array<std::uint8_t, N> a) {
  // The same mask goes on each byte, so masking and reversing can be swapped, and doing either
  // twice cancels out. The expected leaf thus depends on whether the number of R and of X is odd
  // or even, not on their order.
  for (auto& b : a) b ^= layer_mask;
  return a;
}

template <class T>
class LayerTest : public ::testing::Test {};
using Sizes = ::testing::Types<Key32, Flag64>;
TYPED_TEST_SUITE(LayerTest, Sizes);

// Every byte value, so that a mask that left any value alone would show.
TEST(LayerMaskTest, XorChangesEveryLeafByteAndTwiceGivesTheLeafBack) {
  const auto orig = iota_bytes<256>();
  const auto once = leaf(xor_(plain(orig)));
  // Checked byte by byte, since comparing whole arrays would already pass if a single byte had
  // changed.
  for (std::size_t i = 0; i < orig.size(); ++i) EXPECT_NE(once[i], orig[i]) << "byte " << i;
  EXPECT_EQ(leaf(xor_(xor_(plain(orig)))), orig);
}

// The leaf in each of the forms the layers give it. A copy left in released memory would show by the end
// of a form (the allocator's own bookkeeping takes the start of a block).
template <std::size_t N>
std::vector<std::vector<std::uint8_t>> leaf_forms(const std::array<std::uint8_t, N>& bytes) {
  std::vector<std::vector<std::uint8_t>> runs;
  for (const auto& form : {bytes, reversed(bytes), masked(bytes), masked(reversed(bytes))}) {
    // The last 16 bytes stand for the form. With a 32-byte leaf, the plain form gives 16 to 31 and
    // the reversed one 15 down to 0.
    runs.emplace_back(form.end() - 16, form.end());
  }
  return runs;
}

TYPED_TEST(LayerTest, ReleasedBlocksHoldNoCopyOfTheLeaf) {
  constexpr std::size_t N = TypeParam::value;
  const auto orig = iota_bytes<N>();
  // Alive before the value is built, so the blocks replaced during the ten operations are searched
  // as well as those of the final release, which the inner scope puts before the check.
  const Watch watch(leaf_forms(orig));
  { auto value = apply(plain(orig), "RXXRRXRXXX"); }
  EXPECT_EQ(released_holding_watched, 0);
}

TYPED_TEST(LayerTest, AReleasedValueLeavesNoLeafWhereItLived) {
  constexpr std::size_t N = TypeParam::value;
  const auto orig = iota_bytes<N>();
  // The top value is in no heap block, so the hook in operator delete cannot see it. Raw storage
  // of the right size and alignment stays readable after the value in it is destroyed.
  alignas(StorageMethod<N>) unsigned char storage[sizeof(StorageMethod<N>)];
  std::destroy_at(std::construct_at(reinterpret_cast<StorageMethod<N>*>(storage), plain(orig)));
  for (const auto& run : leaf_forms(orig)) EXPECT_EQ(memmem(storage, sizeof storage, run.data(), run.size()), nullptr);
}

TYPED_TEST(LayerTest, AReleasedSerializedValueHoldsNoCopyOfTheLeaf) {
  constexpr std::size_t N = TypeParam::value;
  const auto orig = iota_bytes<N>();
  const auto value = apply(plain(orig), "XR");
  // Starts after the value is built and, being declared later, ends before the value is destroyed.
  // The serialized bytes, a temporary gone by the end of the next statement, are released in
  // between.
  const Watch watch(leaf_forms(orig));
  EXPECT_TRUE(serialize_to_bytes(value).has_value());
  EXPECT_EQ(released_holding_watched, 0);
}

TYPED_TEST(LayerTest, OperationsStackLayersAndTransformTheLeafOncePerLayer) {
  constexpr std::size_t N = TypeParam::value;
  const auto orig = iota_bytes<N>();
  struct Case {
    std::string_view ops;
    std::string shape;
    std::array<std::uint8_t, N> leaf;
  };
  // The longer rows follow from parity: "RXXRRXXRRR" has six R and four X, so the leaf is back to
  // the original, while "XXRXRRRXXR" has five of each and leaves it reversed and masked.
  const Case cases[] = {
      {"", "P", orig},
      {"R", "RP", reversed(orig)},
      {"X", "XP", masked(orig)},
      {"RR", "RRP", orig},
      {"XX", "XXP", orig},
      {"RX", "XRP", masked(reversed(orig))},
      {"XR", "RXP", masked(reversed(orig))},
      {"RXXRRXXRRR", "RRRXXRRXXRP", orig},
      {"XXRXRRRXXR", "RXXRRRXRXXP", masked(reversed(orig))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    auto value = apply(plain(orig), c.ops);
    EXPECT_EQ(shape(value), c.shape);
    EXPECT_EQ(leaf(value), c.leaf);
  }
}

TYPED_TEST(LayerTest, PalindromeKeepsItsBytesButGainsALayer) {
  constexpr std::size_t N = TypeParam::value;
  std::array<std::uint8_t, N> same;
  // Reversing equal bytes changes nothing visible, so this shows that the layer is added without
  // regard to whether the leaf changed.
  same.fill(7);
  auto value = reverse(plain(same));
  EXPECT_EQ(shape(value), "RP");
  EXPECT_EQ(leaf(value), same);
}

TEST(LayerTest, KeyExampleReversesThenMasks) {
  auto value = reverse(plain(iota_bytes<32>()));
  std::array<std::uint8_t, 32> expected;
  // Spelled out instead of calling reversed(), so the expectation does not lean on the helper: 31
  // comes first and 0 last.
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(31 - i);
  EXPECT_EQ(leaf(value), expected);
  value = xor_(std::move(value));
  EXPECT_EQ(shape(value), "XRP");
  for (auto& b : expected) b ^= layer_mask;
  EXPECT_EQ(leaf(value), expected);
}

// One call on k layers: k + 1 allocations, k releases, each old block released right after its
// replacement is made, from the leaf up, and the new top block last.
TEST(LayerAllocationTest, RebuildAllocatesBottomUpAndReleasesEachOldBlockAtOnce) {
  for (std::string_view ops : {"", "X", "RXRXRXXRRX"}) {
    for (bool use_reverse : {true, false}) {
      SCOPED_TRACE(std::string(ops) + (use_reverse ? " then reverse" : " then xor"));
      auto value = apply(plain(iota_bytes<32>()), ops);
      // The addresses must be taken before the call, which releases these blocks, and before
      // recording starts, since this vector allocates too.
      const std::vector<const void*> old = blocks(value);
      Recording rec;
      value = use_reverse ? reverse(std::move(value)) : xor_(std::move(value));
      const std::vector<HeapEvent> seen = stop_recording();

      const std::vector<const void*> now = blocks(value);
      ASSERT_EQ(now.size(), old.size() + 1);
      std::vector<HeapEvent> expected;
      // With one layer, the expected events are: allocate now[1], release old[0], allocate now[0].
      // With none, the loop is skipped and a single allocation remains. The allocator may hand a
      // released address out again; the comparison goes by position, so that does not disturb it.
      for (std::size_t level = old.size(); level-- > 0;) {
        expected.push_back({true, now[level + 1]});
        expected.push_back({false, old[level]});
      }
      expected.push_back({true, now[0]});
      EXPECT_EQ(seen, expected);
    }
  }
}

TEST(LayerAllocationTest, PlainAllocatesNothing) {
  // A bare leaf is held inside the value itself; the first block appears when a layer is put on
  // top.
  Recording rec;
  auto value = plain(iota_bytes<64>());
  EXPECT_TRUE(stop_recording().empty());
}

TEST(LayerAllocationTest, ReleaseFreesTheChainDeepestFirst) {
  for (std::string_view ops : {"", "R", "XRRXRXXRXR"}) {
    SCOPED_TRACE(ops);
    std::vector<HeapEvent> expected;
    std::vector<HeapEvent> seen;
    {
      auto value = apply(plain(iota_bytes<64>()), ops);
      // blocks() lists from the top down, so walking it backwards gives the deepest block first.
      // The list is complete before recording begins, which keeps its own allocations out of the
      // log.
      for (auto it = blocks(value); const void* b : std::vector<const void*>(it.rbegin(), it.rend()))
        expected.push_back({false, b});
      // Covers the move into `doomed` as well as its destruction, so a move that allocated or
      // released anything would show as an extra event.
      Recording rec;
      { auto doomed = std::move(value); }
      seen = stop_recording();
    }
    EXPECT_EQ(seen, expected);
  }
}

template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const StorageMethod<N>& value) {
  auto result = serialize_to_bytes(value);
  EXPECT_TRUE(result.has_value());
  // The failed expectation above does not end the function, and an empty result must not be
  // dereferenced; the caller carries on with an empty vector.
  if (!result) return {};
  return {result->begin(), result->end()};
}

TEST(SerializeTest, BareLeafIsIndexZeroThenTheBytes) {
  const auto orig = iota_bytes<32>();
  std::vector<std::uint8_t> expected{0, 0, 0, 0};
  expected.insert(expected.end(), orig.begin(), orig.end());
  EXPECT_EQ(bytes_of(plain(orig)), expected);
  EXPECT_EQ(bytes_of(plain(iota_bytes<64>())).size(), 68u);
}

TEST(SerializeTest, ChainGoesOutTopLayerFirst) {
  // reverse then xor yields Xored, Reversed, leaf; the reverse order yields Reversed, Xored, leaf.
  const auto orig = iota_bytes<32>();
  // Both orders lead to the same leaf bytes, so the order of the indices is all that tells the two
  // outputs apart.
  const auto leaf_bytes = masked(reversed(orig));
  std::vector<std::uint8_t> xr{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> rx{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  xr.insert(xr.end(), leaf_bytes.begin(), leaf_bytes.end());
  rx.insert(rx.end(), leaf_bytes.begin(), leaf_bytes.end());
  EXPECT_EQ(bytes_of(apply(plain(orig), "RX")), xr);
  EXPECT_EQ(bytes_of(apply(plain(orig), "XR")), rx);
}

// Nothing is escaped: the bytes after index zero are leaf by position, even where they read like
// an index.
TEST(SerializeTest, LeafBytesThatLookLikeIndicesAreWrittenAsTheyAre) {
  std::array<std::uint8_t, 32> orig{};
  orig[0] = 1;
  orig[1] = 2;
  const auto out = bytes_of(plain(orig));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 0, 0}));
}

TYPED_TEST(LayerTest, TenLayersSerializeToIndicesTopDownThenTheLeaf) {
  constexpr std::size_t N = TypeParam::value;
  const std::string_view ops = "RXXRRXRXXX";
  const auto value = apply(plain(iota_bytes<N>()), ops);
  const auto serialized = serialize_to_bytes(value);
  ASSERT_TRUE(serialized.has_value());
  // No spare room fits a buffer sized by the counting pass. One that grew during writing would
  // have released earlier buffers with part of the value in them.
  EXPECT_EQ(serialized->capacity(), serialized->size());
  const auto out = bytes_of(value);
  // Ten layer indices and the leaf's own, four bytes each, make 44.
  ASSERT_EQ(out.size(), 44 + N);
  for (std::size_t i = 0; i < 10; ++i) {
    // The last operation is the top layer and goes out first: for i = 0 this reads ops[9], an X,
    // and expects 2.
    const std::uint8_t tag = ops[9 - i] == 'R' ? 1 : 2;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4 * i, out.begin() + 4 * i + 4),
              (std::vector<std::uint8_t>{tag, 0, 0, 0}));
  }
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 40, out.begin() + 44), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(out.begin() + 44, out.end(), leaf(value).begin()));

  SizeCounter counter;
  ASSERT_TRUE(value.serialize(counter));
  EXPECT_EQ(counter.count, out.size());
  EXPECT_EQ(bytes_of(value), out);
}

// A serializer that refuses at its `fail_at`-th operation and counts what it was asked to do.
struct FailingSink : SerializerBase<FailingSink> {
  // Static because serialize_to_bytes() creates the sink itself, leaving the test no object to set
  // up. At -1 nothing fails, since `calls` counts up from zero.
  static inline int fail_at = -1;
  static inline int calls = 0;
  std::uint64_t count = 0;

  FailingSink() = default;
  explicit FailingSink(SerializedBytes& out) : out_(&out) {}

  SerializeResult step(std::size_t n) {
    // The refused operation is counted too, so `calls` ends at fail_at + 1 if the work stops
    // there.
    if (calls++ == fail_at) return std::unexpected(SerializeError{"injected"});
    count += n;
    // Adds zero bytes in place of the data; just the length matters to the tests.
    if (out_ != nullptr) out_->resize(out_->size() + n);
    return {};
  }
  SerializeResult write_index(std::uint32_t) { return step(4); }
  SerializeResult write_byte(std::uint8_t) { return step(1); }

 private:
  SerializedBytes* out_ = nullptr;
};

TEST(SerializeErrorTest, FirstErrorStopsTheWorkAndComesBackUnchanged) {
  const auto value = apply(plain(iota_bytes<32>()), "XR");
  // Operations: three indices, then 32 bytes; fail at the first, in the middle and at the last.
  for (int at : {0, 2, 3, 20, 34}) {
    SCOPED_TRACE(at);
    FailingSink::fail_at = at;
    FailingSink::calls = 0;
    FailingSink sink;
    const auto r = value.serialize(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SerializeError{"injected"});
    // A higher count would mean that the serializer was called again after the error. The 35
    // operations are numbered 0 to 34, so 34 is the last leaf byte.
    EXPECT_EQ(FailingSink::calls, at + 1);
  }
  FailingSink::fail_at = -1;
}

TEST(SerializeErrorTest, FailedPassLeavesNoVectorAndTheValueAsItWas) {
  const auto value = apply(plain(iota_bytes<64>()), "RRX");
  const auto before = bytes_of(value);
  for (bool in_count_pass : {true, false}) {
    SCOPED_TRACE(in_count_pass ? "size pre-pass" : "write pass");
    FailingSink::calls = 0;
    // Three layers and the leaf give four indices, operations 0 to 3, so number 5 is the second
    // leaf byte, and a write pass fails with part of the value already out.
    FailingSink::fail_at = 5;
    Recording rec;
    // The first template argument does the counting pass and the second the write pass; replacing
    // one of them chooses where the error strikes.
    const auto r = in_count_pass ? serialize_to_bytes<FailingSink, VectorWriter>(value)
                                 : serialize_to_bytes<SizeCounter, FailingSink>(value);
    const auto seen = stop_recording();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SerializeError{"injected"});
    // The pre-pass makes no vector; the write pass releases the one it made.
    EXPECT_EQ(seen.size(), in_count_pass ? 0u : 2u);
    // The expectation above lets the test go on after a mismatch, so the size is checked again
    // before indexing.
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0].block, seen[1].block);
    }
    EXPECT_EQ(bytes_of(value), before);
  }
  FailingSink::fail_at = -1;
}

// The shape of a parsed value in the letters of shape().
template <std::size_t N>
std::string parsed_shape(const ParsedValue<N>& value) {
  std::string s;
  // The parsed layers are listed from the top down, as shape() walks them, so the two strings can
  // be compared directly.
  for (LayerKind layer : value.layers) s += layer == LayerKind::Reversed ? 'R' : 'X';
  return s + 'P';
}

TYPED_TEST(LayerTest, ParsingTheSerializedFormGivesBackTheLayersAndTheLeaf) {
  constexpr std::size_t N = TypeParam::value;
  const auto orig = iota_bytes<N>();
  for (std::string_view ops : {"", "R", "X", "RR", "XX", "RX", "XR", "XRR", "RXXRRXXRRR", "XXRXRRRXXRRRXRXXRXR"}) {
    SCOPED_TRACE(ops);
    const auto value = apply(plain(orig), ops);
    const auto parsed = parse_serialized<N>(bytes_of(value));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed_shape(*parsed), shape(value));
    EXPECT_EQ(parsed->leaf, leaf(value));
    // The parsed leaf is still in its stored form, equal to leaf(value); taking the layers off has
    // to bring back the bytes from before any operation.
    EXPECT_EQ(undo_layers(*parsed), orig);
  }
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ParseTest, RefusesWhatNoStorageValueSerializesTo) {
  using Kind = ParseError::Kind;
  const std::vector<std::uint8_t> leaf_marker{0, 0, 0, 0};
  const std::vector<std::uint8_t> leaf_bytes(32, 7);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ParseError error;
  };
  // The number in an error is a byte offset: where the bad index starts, where the input ended
  // without a marker, or where the leaf begins. In {1, 0, 0, 0, 2, 0} the second index starts at 4
  // and has two of its four bytes. The index of 256 starts with a zero byte, so a reader that
  // looked at that byte alone would take it for the leaf marker.
  const Case cases[] = {
      {"nothing", {}, {Kind::MissingLeafMarker, 0}},
      {"layers without a leaf marker", {1, 0, 0, 0, 2, 0, 0, 0}, {Kind::MissingLeafMarker, 8}},
      {"an index cut short", {1, 0, 0, 0, 2, 0}, {Kind::CutIndex, 4}},
      {"an index of 3", concat({{3, 0, 0, 0}, leaf_marker, leaf_bytes}), {Kind::UnknownIndex, 0}},
      {"a big-endian index", concat({{1, 0, 0, 0}, {0, 0, 0, 2}, leaf_marker, leaf_bytes}), {Kind::UnknownIndex, 4}},
      {"an index of 256", concat({{0, 1, 0, 0}, leaf_bytes}), {Kind::UnknownIndex, 0}},
      {"leaf bytes without a marker", leaf_bytes, {Kind::UnknownIndex, 0}},
      {"a leaf one byte short", concat({leaf_marker, std::vector<std::uint8_t>(31, 7)}), {Kind::LeafSize, 4}},
      {"a leaf one byte long", concat({{2, 0, 0, 0}, leaf_marker, leaf_bytes, {7}}), {Kind::LeafSize, 8}},
      {"a leaf of flag size", bytes_of(plain(iota_bytes<64>())), {Kind::LeafSize, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_serialized<32>(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// 80,000 layers are read, undone and released on a thread with a stack far smaller than one frame per
// layer would need.
TEST(ParseTest, LongChainNeedsNoStackPerLayer) {
  constexpr std::size_t layer_count = 80'000;
  // Carries the input to the thread and the results back, so the assertions can run on the main
  // thread after the join.
  struct Job {
    std::vector<std::uint8_t> bytes;
    std::size_t reversed = 0;
    std::size_t xored = 0;
    bool parsed = false;
    std::array<std::uint8_t, 32> orig{};
  } job;
  for (std::size_t i = 0; i < layer_count; ++i) {
    job.bytes.insert(job.bytes.end(), {static_cast<std::uint8_t>(i % 3 == 0 ? 1 : 2), 0, 0, 0});
  }
  const auto leaf_bytes = iota_bytes<32>();
  job.bytes.insert(job.bytes.end(), {0, 0, 0, 0});
  job.bytes.insert(job.bytes.end(), leaf_bytes.begin(), leaf_bytes.end());

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 128 KiB over 80,000 layers is under two bytes a layer, so recursion once per layer would
  // overflow the stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{128} << 10), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto& j = *static_cast<Job*>(arg);
    // Local to the thread function, so the parsed value is also released on the small stack. On
    // failure `parsed` in the job stays false, which the main thread reports.
    const auto parsed = parse_serialized<32>(j.bytes);
    if (!parsed) return nullptr;
    j.parsed = true;
    j.reversed = static_cast<std::size_t>(std::ranges::count(parsed->layers, LayerKind::Reversed));
    j.xored = static_cast<std::size_t>(std::ranges::count(parsed->layers, LayerKind::Xored));
    j.orig = undo_layers(*parsed);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  ASSERT_TRUE(job.parsed);
  // Every third layer, starting with the first, is a reversal: i = 0, 3, up to 79,998 makes
  // 26,667, and the other 53,333 are masks.
  EXPECT_EQ(job.reversed, 26'667u);
  EXPECT_EQ(job.xored, 53'333u);
  // Both counts are odd: the leaf was reversed and masked.
  EXPECT_EQ(job.orig, masked(reversed(leaf_bytes)));
}

}  // namespace
}  // namespace flagseal
