// Whether this build runs under AddressSanitizer: memory kept for reuse is then given back at once,
// so that the sanitizer sees every block freed and catches a use after free. And whether the heap
// is a sanitizer's own (AddressSanitizer's or ThreadSanitizer's) rather than the C library's.
#pragma once

namespace rpc {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline constexpr bool kSanitizerHeap = kUnderAddressSanitizer || kUnderThreadSanitizer;

}  // namespace rpc
