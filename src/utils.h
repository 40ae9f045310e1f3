// SPDX-License-Identifier: MIT
/* utils: stateless text, file and hardware-address helpers shared by several modules. Nothing is
 * kept between calls; any thread may call them on its own data. The caller owns every buffer,
 * including the one utils_read_file hands out. */
#ifndef RAOP_UTILS_H
#define RAOP_UTILS_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cuts the next field off *stringp at the first occurrence of the whole string `separator`
 * (non-empty), in place: the separator's first character becomes NUL and *stringp moves past it,
 * or becomes null after the last field. Returns the field, or null once *stringp is null. */
char *utils_strsep(char **stringp, const char *separator);

/* Reads the regular file at `path` into a new NUL-terminated buffer stored in *buffer (free it).
 * Returns the file size, or -1 (can't open, or not a regular file), -2 (out of memory), -3 (short
 * read); *buffer is untouched on failure. */
int utils_read_file(char **buffer, const char *path);

/* Hardware address as upper-case hex digits without separators ("001A2B3C4D5E"). Returns the
 * characters written including the NUL (2 * hwaddrlen + 1), or -1 without writing. */
int utils_hwaddr_raop(char *str, int size, const char *hwaddr, int hwaddrlen);

/* Hardware address as colon-separated lower-case pairs ("00:1a:2b:3c:4d:5e"). Returns the
 * characters written including the NUL (3 * hwaddrlen, or 1 for no bytes), or -1 without writing. */
int utils_hwaddr_airplay(char *str, int size, const char *hwaddr, int hwaddrlen);

#ifdef __cplusplus
}
#endif

#endif
