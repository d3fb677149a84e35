// flagseal's entry point and the sealing run: the flag in, encrypted under a fresh key, both layered,
// printed. Its own part beside it is in src/flagseal/: the command line (command_line.hpp), the flag's
// intake (flag_intake.hpp) and every text it writes by itself (texts.hpp). Under it, the process frame
// (src/runtime/), the storage value, the cipher and the base layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "aes256.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "failure.hpp"
#include "flag_intake.hpp"
#include "pair_format.hpp"
#include "storage_method.hpp"
#include "texts.hpp"
#include "thread_rng.hpp"
#include "wipe.hpp"

namespace flagseal {

namespace {

// The key: drawn, used once to encrypt the flag buffer in place, and from then on kept only inside its
// storage value.
StorageMethod<key_size> encrypt_under_a_fresh_key(std::array<std::uint8_t, flag_size>& flag_bytes) {
  Secret<AesKey> orig_key;
  {
    ThreadRng first = thread_rng();
    for (std::uint8_t& byte : *orig_key) byte = first.next_byte();
  }
  encrypt_ecb(*orig_key, flag_bytes);
  return plain(*orig_key);
}

}  // namespace

void main() {
  Secret<std::array<std::uint8_t, flag_size>> flag_bytes;
  // Up to the end of input; the bytes not filled stay 0. More than fits is refused, never cut.
  const FlagRead flag_read = check_ok(read_stdin(*flag_bytes), "Flag not provided");
  if (flag_read.length > flag_size) fail_fatally(flag_read.enter_was_the_65th ? too_long_by_an_enter : too_long);

  StorageMethod<key_size> key = encrypt_under_a_fresh_key(*flag_bytes);
  StorageMethod<flag_size> flag = plain(*flag_bytes);
  ThreadRng rng = thread_rng();
  for (std::int32_t round = 0; round < 10; ++round) {
    key = (rng.next_byte() & 1) != 0 ? xor_(std::move(key)) : reverse(std::move(key));
    flag = (rng.next_byte() & 1) != 0 ? xor_(std::move(flag)) : reverse(std::move(flag));
  }

  // Each vector lives for its own statement, so the key line is out before the flag is serialized.
  print_stdout(key_opening, ByteList{check_ok(serialize_to_bytes(key))}, "!\n");
  print_stdout(flag_opening, ByteList{check_ok(serialize_to_bytes(flag))}, "!\n");
}  // releases rng, then flag, then key, then the flag buffer

}  // namespace flagseal

int main(int argc, char** argv) { return flagseal::run_command_line(flagseal::main, argc, argv); }
