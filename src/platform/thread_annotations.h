// Internal to the library. Clang thread-safety annotations; they compile to nothing elsewhere.
#pragma once

#if defined(__clang__)
// Under Clang each annotation becomes an attribute that -Wthread-safety checks against the locks
// held at each use.
#define DRALO_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Other compilers get an empty expansion, so annotated declarations compile unchanged.
#define DRALO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DRALO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DRALO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DRALO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DRALO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DRALO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DRALO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRALO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DRALO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Turns the analysis off for one function whose locking it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS DRALO_THREAD_ANNOTATION(no_thread_safety_analysis)
