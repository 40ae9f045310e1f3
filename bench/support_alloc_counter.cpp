// SPDX-License-Identifier: MIT
#include "support_alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

namespace
{

// Keeps one process-wide tally of heap allocation calls, raised by whichever interception the
// build selects and read through count(). Plain builds define the C allocation functions and
// operator new themselves; each adds one, then calls a __libc_ function directly, so a new is not
// counted again through malloc. Sanitizer builds register a hook instead. Frees never lower the
// tally.
std::atomic<uint64_t> allocations{0};

void counted()
{
    // Relaxed order is enough: no increment is lost between threads, and no other data is
    // published through the counter.
    allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint64_t alloc_counter::count()
{
    return allocations.load(std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNTER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_COUNTER_SANITIZER 1
#endif
#endif

#ifdef ALLOC_COUNTER_SANITIZER

// The sanitizer owns malloc; it reports every allocation to this hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace
{

void on_malloc(const volatile void *, size_t)
{
    counted();
}

// Does nothing because releases are not counted.
void on_free(const volatile void *) {}

// Initializing this constant is what registers the hooks, before main runs.
const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

} // namespace

#else

extern "C" {

// glibc's own entry points; forwarding to malloc itself would recurse without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size)
{
    counted();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    counted();
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    // Every call counts as one, even if the block is resized in place.
    counted();
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 24 & 23 is 16, so 24
    // gets EINVAL, uncounted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted();
    void *p = __libc_memalign(alignment, size);
    // Errors are returned, not set in errno, and *out stays untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

namespace
{

void *new_aligned(size_t size, std::align_val_t alignment)
{
    counted();
    return __libc_memalign(static_cast<size_t>(alignment), size ? size : 1);
}

void *new_plain(size_t size)
{
    counted();
    // A zero-size new must still yield a non-null pointer, so it asks for one byte.
    return __libc_malloc(size ? size : 1);
}

template <typename F> void *or_throw(F allocate)
{
    void *p = allocate();
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

// Memory from these is released by the standard operator delete, which calls free.
void *operator new(size_t size)
{
    return or_throw([=] { return new_plain(size); });
}
void *operator new[](size_t size)
{
    return or_throw([=] { return new_plain(size); });
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    // Null reaches the caller here, without or_throw.
    return new_plain(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return new_plain(size);
}
void *operator new(size_t size, std::align_val_t alignment)
{
    return or_throw([=] { return new_aligned(size, alignment); });
}
void *operator new[](size_t size, std::align_val_t alignment)
{
    return or_throw([=] { return new_aligned(size, alignment); });
}
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return new_aligned(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return new_aligned(size, alignment);
}

#endif
