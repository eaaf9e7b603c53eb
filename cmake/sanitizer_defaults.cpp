// Linked into every program of a sanitizer build (QUILLORY_SANITIZE): the sanitizers' default
// options, so that a plain run of a test, a benchmark or the server reports the same way as ctest.
// Options given in ASAN_OPTIONS, UBSAN_OPTIONS or TSAN_OPTIONS still come after these and win.

extern "C" {

// An undefined-behaviour report ends the program (it would only be printed otherwise, and the
// test that ran into it would pass).
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __asan_default_options() { return "detect_leaks=1"; }

const char* __tsan_default_options() { return "second_deadlock_stack=1"; }

}  // extern "C"
