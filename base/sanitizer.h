// Whether this build runs under AddressSanitizer: memory kept for reuse is then given back at once,
// so that the sanitizer sees every block freed and catches a use after free.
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

}  // namespace rpc
