#pragma once
// Clang's thread-safety attributes under short names. The clang pass of the test suite builds
// every source with -Wthread-safety, so state marked GUARDED_BY is only touched with its mutex
// held and a function marked REQUIRES is only called by a holder. Other compilers see nothing.
#if defined(__clang__)
#define QUILLORY_TSA(x) __attribute__((x))
#else
#define QUILLORY_TSA(x)
#endif

#define CAPABILITY(x) QUILLORY_TSA(capability(x))
#define SCOPED_CAPABILITY QUILLORY_TSA(scoped_lockable)
#define GUARDED_BY(x) QUILLORY_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLORY_TSA(pt_guarded_by(x))
#define REQUIRES(...) QUILLORY_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLORY_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLORY_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLORY_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLORY_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLORY_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUILLORY_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLORY_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLORY_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLORY_TSA(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QUILLORY_TSA(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) QUILLORY_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLORY_TSA(no_thread_safety_analysis)
