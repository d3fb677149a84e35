// The floor: flagseal's job done with libc and AES-NI alone, making the same system calls as a run and
// wiping the same secrets. Whatever flagseal spends above this program is overhead of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wmmintrin.h>

enum { key_len = 32, flag_len = 64, rounds = 10, altstack_size = 8192, reader_capacity = 8192 };

// Must match flagseal's layer mask, so that both outputs decode the same way.
static const uint8_t layer_mask = 0xA5;

static uint8_t reader_buf[reader_capacity];
static char line[1024];

static void on_fault(int sig, siginfo_t* info, void* context) {
  (void)info;
  (void)context;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, NULL);
}

static void* start_up(size_t* altstack_len) {
  // No core file and no tracing by the user's other processes: the run holds a key.
  if (prctl(PR_SET_DUMPABLE, 0) != 0) _exit(2);
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(2);
  struct pollfd fds[3] = {{.fd = 0}, {.fd = 1}, {.fd = 2}};
  while (poll(fds, 3, 0) == -1) {
    if (errno != EINTR) _exit(2);
  }
  signal(SIGPIPE, SIG_IGN);

  int need_altstack = 0;
  const int faults[2] = {SIGSEGV, SIGBUS};
  for (int i = 0; i < 2; ++i) {
    struct sigaction action;
    sigaction(faults[i], NULL, &action);
    if (action.sa_handler == SIG_DFL) {
      action.sa_sigaction = on_fault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigaction(faults[i], &action, NULL);
      need_altstack = 1;
    }
  }

  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  void* map = NULL;
  stack_t current;
  if (need_altstack && sigaltstack(NULL, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    map = mmap(NULL, page + altstack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) _exit(2);
    if (mprotect(map, page, PROT_NONE) != 0) _exit(2);
    stack_t ss = {.ss_sp = (char*)map + page, .ss_size = altstack_size, .ss_flags = 0};
    sigaltstack(&ss, NULL);
    *altstack_len = page + altstack_size;
  }

  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* stack_addr;
    size_t stack_size;
    if (pthread_attr_getstack(&attr, &stack_addr, &stack_size) != 0) _exit(2);
    if (pthread_attr_destroy(&attr) != 0) _exit(2);
  }
  return map;
}

#define EXPAND_EVEN(prev_even, prev_odd, rcon) \
  expand_step((prev_even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128((prev_odd), (rcon)), 0xff))
#define EXPAND_ODD(prev_odd, new_even) \
  expand_step((prev_odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128((new_even), 0), 0xaa))

static __m128i expand_step(__m128i key, __m128i word) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, word);
}

// AES-256 (FIPS 197): key schedule, then each 16-byte block encrypted by itself.
static void aes256_encrypt_blocks(const uint8_t key[key_len], uint8_t* data, size_t blocks) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128((const __m128i*)key);
  rk[1] = _mm_loadu_si128((const __m128i*)(key + 16));
  rk[2] = EXPAND_EVEN(rk[0], rk[1], 0x01);
  rk[3] = EXPAND_ODD(rk[1], rk[2]);
  rk[4] = EXPAND_EVEN(rk[2], rk[3], 0x02);
  rk[5] = EXPAND_ODD(rk[3], rk[4]);
  rk[6] = EXPAND_EVEN(rk[4], rk[5], 0x04);
  rk[7] = EXPAND_ODD(rk[5], rk[6]);
  rk[8] = EXPAND_EVEN(rk[6], rk[7], 0x08);
  rk[9] = EXPAND_ODD(rk[7], rk[8]);
  rk[10] = EXPAND_EVEN(rk[8], rk[9], 0x10);
  rk[11] = EXPAND_ODD(rk[9], rk[10]);
  rk[12] = EXPAND_EVEN(rk[10], rk[11], 0x20);
  rk[13] = EXPAND_ODD(rk[11], rk[12]);
  rk[14] = EXPAND_EVEN(rk[12], rk[13], 0x40);
  for (size_t b = 0; b < blocks; ++b) {
    __m128i s = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(data + 16 * b)), rk[0]);
    for (int r = 1; r < 14; ++r) s = _mm_aesenc_si128(s, rk[r]);
    s = _mm_aesenclast_si128(s, rk[14]);
    _mm_storeu_si128((__m128i*)(data + 16 * b), s);
  }
  explicit_bzero(rk, sizeof rk);
}

static char* put_text(char* out, const char* text) {
  size_t n = strlen(text);
  memcpy(out, text, n);
  return out + n;
}

static char* put_number(char* out, unsigned v) {
  if (v >= 100) *out++ = (char)('0' + v / 100);
  if (v >= 10) *out++ = (char)('0' + v / 10 % 10);
  *out++ = (char)('0' + v % 10);
  return out;
}

static void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(1);
    p += w;
    n -= (size_t)w;
  }
}

// Prints the serialized value that ten layering rounds give: the layer indices, most recent first, the
// leaf's index 0, then the leaf, which is reversed once per odd count of reversals and masked likewise.
static void print_value(const char* opening, const uint8_t* leaf, size_t n, const uint8_t choices[rounds]) {
  int reversals = 0;
  int masks = 0;
  for (int i = 0; i < rounds; ++i) {
    if (choices[i] & 1)
      masks ^= 1;
    else
      reversals ^= 1;
  }
  char* out = put_text(line, opening);
  *out++ = '[';
  for (int i = rounds - 1; i >= 0; --i) {
    out = put_number(out, (choices[i] & 1) ? 2u : 1u);
    out = put_text(out, ", 0, 0, 0, ");
  }
  out = put_text(out, "0, 0, 0, 0");
  const uint8_t mask = masks ? layer_mask : 0;
  for (size_t i = 0; i < n; ++i) {
    out = put_text(out, ", ");
    out = put_number(out, (unsigned)(leaf[reversals ? n - 1 - i : i] ^ mask));
  }
  out = put_text(out, "]!\n");
  write_all(line, (size_t)(out - line));
  explicit_bzero(line, (size_t)(out - line));
}

int main(void) {
  size_t altstack_len = 0;
  void* altstack = start_up(&altstack_len);

  uint8_t flag[flag_len] = {0};
  ssize_t n;
  do {
    n = read(0, reader_buf, reader_capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EBADF) return 1;
  if (n > 0) {
    memcpy(flag, reader_buf, (size_t)n < flag_len ? (size_t)n : flag_len);
    explicit_bzero(reader_buf, (size_t)n);
  }

  // The key, then one choice byte per round for the key value and one for the flag value, alternating.
  uint8_t random[key_len + 2 * rounds];
  if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return 1;
  uint8_t key_choices[rounds];
  uint8_t flag_choices[rounds];
  for (int i = 0; i < rounds; ++i) {
    key_choices[i] = random[key_len + 2 * i];
    flag_choices[i] = random[key_len + 2 * i + 1];
  }

  aes256_encrypt_blocks(random, flag, flag_len / 16);
  print_value("Here's your key: ", random, key_len, key_choices);
  print_value("And here's your flag: ", flag, flag_len, flag_choices);
  explicit_bzero(random, key_len);
  explicit_bzero(flag, sizeof flag);

  if (altstack != NULL) {
    stack_t off = {.ss_flags = SS_DISABLE};
    sigaltstack(&off, NULL);
    munmap(altstack, altstack_len);
  }
  return 0;
}
