// The main thread's record.
#include "thread_record.hpp"

namespace flagseal {
namespace {

ThreadRecord record;

}  // namespace

const ThreadRecord& main_thread_record() noexcept { return record; }

void set_main_thread_record(const ThreadRecord& made) noexcept { record = made; }

}  // namespace flagseal
