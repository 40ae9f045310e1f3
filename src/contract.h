// SPDX-License-Identifier: MIT
/* Shared by every module: the always-on contract assertion. Included by module headers and sources
 * only, never by the host. Module functions are internal to the library (hidden); only the
 * declarations of the public headers carry RAOP_API. */
#ifndef RAOP_CONTRACT_H
#define RAOP_CONTRACT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "<module>:<line>: assertion failed: <condition>" to standard error and aborts. */
__attribute__((noreturn)) void raop_contract_fail(const char *module, int line, const char *condition);

#ifdef __cplusplus
}
#endif

/* A contract check that stays in every build, release included. `module` is the module's name
 * as a string literal ("raop", "httpd", ...); the message carries the condition as written. */
#define RAOP_ASSERT(module, condition)                                                                       \
    do {                                                                                                     \
        if (!(condition)) raop_contract_fail(module, __LINE__, #condition);                                  \
    } while (0)

#endif
