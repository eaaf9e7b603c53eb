// Linked into every program of a sanitizer build (QUILLORY_SANITIZE): the sanitizers' default
// options, so that a plain run of a test, a benchmark or the server reports the same way as ctest.
// Options given in ASAN_OPTIONS, UBSAN_OPTIONS or TSAN_OPTIONS still come after these and win.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

extern "C" {

// An undefined-behaviour report ends the program (it would only be printed otherwise, and the
// test that ran into it would pass).
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __asan_default_options() { return "detect_leaks=1"; }

const char* __tsan_default_options() { return "second_deadlock_stack=1"; }

// Present only where the leak sanitizer is.
int __lsan_do_recoverable_leak_check() __attribute__((weak));

}  // extern "C"

namespace {

// A program that a test starts and ends with SIGTERM (tests/support/child_reports.h) would end
// without its leak check, which runs at exit. With QUILLORY_LEAK_CHECK_ON_TERM in its environment
// SIGTERM is taken by a thread of its own instead, which runs the check and then ends the program
// by SIGTERM as before. Without it the program handles no signal, as the server never does.
void* LeakCheckOnTerm(void*) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  raise(SIGTERM);
  return nullptr;
}

__attribute__((constructor)) void TakeTermForTheLeakCheck() {
  const char* on = std::getenv("QUILLORY_LEAK_CHECK_ON_TERM");
  if (on == nullptr || *on == '\0') return;
  // Blocked before any other thread starts, so every thread inherits it and only the waiting
  // thread takes the signal.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  pthread_t waiter;
  if (pthread_create(&waiter, nullptr, LeakCheckOnTerm, nullptr) == 0) pthread_detach(waiter);
}

}  // namespace
