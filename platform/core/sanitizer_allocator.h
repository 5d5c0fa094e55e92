// Private to platform/core: defines ZV_SANITIZER_ALLOCATOR when a sanitizer
// with its own allocator (ASan, TSan) serves the program's allocations.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_SANITIZER_ALLOCATOR 1
#endif
#endif
