#pragma once

namespace vantrel::test {

/// Whether this build runs under the thread sanitizer (g++ or clang), for the few tests that
/// drive Qt's uninstrumented threads: their hand-overs look like races to it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

} // namespace vantrel::test
