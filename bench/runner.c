// Times whole processes: runs each of the given programs once a round, round after round, in a new
// order each round, each with standard input from a file and standard output to /dev/null, and prints
// one line per run:
//   <program index> <wall time in ns, spawn to reaped> <peak resident set in KiB>
// Usage: bench_runner ROUNDS WARMUP INPUT PROGRAM...
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int run_once(const char* program, int input_fd, int null_fd, long long* wall_ns, long* maxrss_kib) {
  if (lseek(input_fd, 0, SEEK_SET) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
  char* argv[] = {(char*)program, NULL};
  pid_t pid;
  const long long start = now_ns();
  int rc = posix_spawn(&pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  *wall_ns = now_ns() - start;
  *maxrss_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -2;
}

// A new order every round, so that no program always runs right after the same other one: with more
// than two, a fixed rotation gives each the same predecessor every round, whose traces in the caches and
// the page cache then always fall on it. Fisher-Yates from xorshift64, seeded the same every time.
static void shuffle(int* order, int n, unsigned long long* state) {
  for (int i = n - 1; i > 0; --i) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    const int j = (int)(*state % (unsigned long long)(i + 1));
    const int held = order[i];
    order[i] = order[j];
    order[j] = held;
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s ROUNDS WARMUP INPUT PROGRAM...\n", argv[0]);
    return 2;
  }
  const long rounds = strtol(argv[1], NULL, 10);
  const long warmup = strtol(argv[2], NULL, 10);
  const int input_fd = open(argv[3], O_RDONLY | O_CLOEXEC);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (input_fd < 0 || null_fd < 0) {
    perror("bench_runner: open");
    return 2;
  }
  const int programs = argc - 4;

  // One CPU for the runner and its children: no migrations, and every program sees the same core.
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }

  int* order = malloc(sizeof *order * (size_t)programs);
  if (order == NULL) {
    perror("bench_runner: malloc");
    return 2;
  }
  for (int k = 0; k < programs; ++k) order[k] = k;
  unsigned long long random_state = 0x9e3779b97f4a7c15ULL;
  for (long r = -warmup; r < rounds; ++r) {
    shuffle(order, programs, &random_state);
    for (int k = 0; k < programs; ++k) {
      const int p = order[k];
      long long wall_ns;
      long maxrss_kib;
      const int rc = run_once(argv[4 + p], input_fd, null_fd, &wall_ns, &maxrss_kib);
      if (rc == -1) {
        perror(argv[4 + p]);
        return 1;
      }
      if (rc == -2) {
        fprintf(stderr, "bench_runner: %s did not exit with status 0\n", argv[4 + p]);
        return 1;
      }
      if (r >= 0) printf("%d %lld %ld\n", p, wall_ns, maxrss_kib);
    }
  }
  free(order);
  return 0;
}
