// SPDX-License-Identifier: MIT
/* logger: the log sink of one receiver. The receiver owns it and hands the same object to its
 * server, its request handler and every RTP session; any thread may log through it. Messages go
 * to the host's log callback (serialised under a lock) or, without one, to standard error. */
#ifndef RAOP_LOGGER_H
#define RAOP_LOGGER_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Syslog severity numbers; a message is delivered when its level is at or below the threshold. */
#define LOGGER_EMERG 0
#define LOGGER_ALERT 1
#define LOGGER_CRIT 2
#define LOGGER_ERR 3
#define LOGGER_WARNING 4
#define LOGGER_NOTICE 5
#define LOGGER_INFO 6
#define LOGGER_DEBUG 7

typedef struct logger_s logger_t;

/* The message is NUL-terminated, has no trailing newline and is valid only during the call. */
typedef void (*logger_callback_t)(int level, const char *message);

/* Level 7, no callback. Aborts with an assertion failure when out of memory. */
logger_t *logger_init(void);
/* No thread may still be logging. */
void logger_destroy(logger_t *logger);

/* Any integer; a negative level silences everything. */
void logger_set_level(logger_t *logger, int level);
/* Null sends messages to standard error. Waits for a running callback to return; must not be
 * called from inside the callback. */
void logger_set_callback(logger_t *logger, logger_callback_t callback);

/* printf-style; the formatted text is cut at 4094 characters. */
void logger_log(logger_t *logger, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* The message in the console's encoding as a new string to free, or null when it can be written
 * unchanged (always, here). */
char *logger_utf8_to_local(const char *message);

#ifdef __cplusplus
}
#endif

#endif
