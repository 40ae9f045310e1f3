/* SPDX-License-Identifier: MIT */
/* raop_api.h: the mark on the public declarations of raop.h and dnssd.h.
 *
 * The library is built with hidden visibility, so its internal functions stay inside libraop.so and
 * calls between them cannot be taken over by a function of the same name in the host. RAOP_API
 * gives the public functions default visibility while the library is being built; a host needs to
 * define nothing. */
#ifndef RAOP_API_H
#define RAOP_API_H

#ifndef RAOP_API
#ifdef RAOP_BUILDING_LIBRARY
#define RAOP_API __attribute__((visibility("default")))
#else
#define RAOP_API
#endif
#endif

#endif
