// flagunseal's floor: the receiving job done with libc and BearSSL alone. The same first steps (no core
// file, no tracing, SIGPIPE ignored), the pair read from standard input to its end, both values undone
// layer by layer, the flag decrypted (AES-256, each block by itself) and written without its zero
// padding, every secret wiped. No forgiving of form: that is flagunseal's own. Built with
// FLAGSEAL_CONFINED_FLOOR, it confines itself once the input is read, as flagunseal does
// (confined_floor.c).
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bearssl_block.h>

enum { key_len = 32, flag_len = 64, input_capacity = 16384, value_capacity = 4096 };

// Must match flagseal's layer mask.
static const uint8_t layer_mask = 0xA5;

static char input[input_capacity];

#ifdef FLAGSEAL_CONFINED_FLOOR
int confine_floor(void);
#endif

// The bytes of the list that follows `opening` ("[1, 0, 0, 0, ...]"), or -1 when there is none.
static ptrdiff_t parse_list(const char* text, size_t len, const char* opening, uint8_t* out) {
  const char* at = memmem(text, len, opening, strlen(opening));
  if (at == NULL) return -1;
  const char* end = text + len;
  const char* p = at + strlen(opening);
  if (p >= end || *p++ != '[') return -1;
  ptrdiff_t n = 0;
  while (p < end && *p != ']') {
    unsigned v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (unsigned)(*p++ - '0'), ++digits;
    if (digits == 0 || v > 255 || n == value_capacity) return -1;
    out[n++] = (uint8_t)v;
    while (p < end && (*p == ',' || *p == ' ')) ++p;
  }
  return p < end ? n : -1;
}

// The leaf of a serialized value with its layers undone, most recent first; false when it is malformed.
static int undo_layers(uint8_t* value, ptrdiff_t n, uint8_t* leaf, size_t leaf_len) {
  ptrdiff_t pos = 0;
  uint32_t layers[value_capacity / 4];
  size_t count = 0;
  for (;;) {
    if (pos + 4 > n) return 0;
    const uint32_t index =
        value[pos] | (uint32_t)value[pos + 1] << 8 | (uint32_t)value[pos + 2] << 16 | (uint32_t)value[pos + 3] << 24;
    pos += 4;
    if (index == 0) break;
    if (index > 2) return 0;
    layers[count++] = index;
  }
  if ((size_t)(n - pos) != leaf_len) return 0;
  memcpy(leaf, value + pos, leaf_len);
  explicit_bzero(value, (size_t)n);
  for (size_t i = 0; i < count; ++i) {
    if (layers[i] == 1) {
      for (size_t a = 0, b = leaf_len - 1; a < b; ++a, --b) {
        const uint8_t t = leaf[a];
        leaf[a] = leaf[b];
        leaf[b] = t;
      }
    } else {
      for (size_t a = 0; a < leaf_len; ++a) leaf[a] ^= layer_mask;
    }
  }
  return 1;
}

static int write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

int main(void) {
  if (prctl(PR_SET_DUMPABLE, 0) != 0) return 1;
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return 1;
  signal(SIGPIPE, SIG_IGN);

  size_t len = 0;
  for (;;) {
    const ssize_t n = read(0, input + len, sizeof input - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    len += (size_t)n;
    if (len == sizeof input) return 1;
  }
#ifdef FLAGSEAL_CONFINED_FLOOR
  if (!confine_floor()) return 1;
#endif

  static uint8_t value[value_capacity];
  uint8_t key[key_len];
  uint8_t flag[flag_len];
  int ok = undo_layers(value, parse_list(input, len, "Here's your key: ", value), key, key_len);
  ok = ok && undo_layers(value, parse_list(input, len, "And here's your flag: ", value), flag, flag_len);
  explicit_bzero(input, len);
  if (!ok) return 1;

  br_aes_x86ni_cbcdec_keys ctx;
  br_aes_x86ni_cbcdec_init(&ctx, key, key_len);
  explicit_bzero(key, sizeof key);
  // CBC with a zero vector, one block at a time, is ECB.
  for (size_t b = 0; b < flag_len; b += 16) {
    uint8_t iv[16] = {0};
    br_aes_x86ni_cbcdec_run(&ctx, iv, flag + b, 16);
  }
  explicit_bzero(&ctx, sizeof ctx);

  size_t shown = flag_len;
  while (shown > 0 && flag[shown - 1] == 0) --shown;
  ok = write_all(flag, shown);
  explicit_bzero(flag, sizeof flag);
  return ok ? 0 : 1;
}
