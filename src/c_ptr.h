// SPDX-License-Identifier: MIT
/* c_ptr: the one owner form for objects that a C interface frees (OpenSSL, the C allocator, our own
 * C-style modules): c_ptr<T, free_function> is a std::unique_ptr<T> whose deleter calls
 * free_function, so `c_ptr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));`. Header only, for
 * the C++ sources of the library and its tests. */
#ifndef RAOP_C_PTR_H
#define RAOP_C_PTR_H

#include <memory>

// Calls `free_function` on the pointer it is given (never on null: std::unique_ptr skips that).
template <auto free_function> struct c_deleter {
    template <typename T> void operator()(T *pointer) const { free_function(pointer); }
};

template <typename T, auto free_function> using c_ptr = std::unique_ptr<T, c_deleter<free_function>>;

#endif
