// SPDX-License-Identifier: MIT
/* logger: the log sink of one receiver. The receiver owns it and hands the same object to its
 * server, its request handler and every RTP session; any thread may log through it. Messages go to
 * the host's log callback or, without one, to standard error, one line at a time and with no lock
 * held: a line logged while another thread delivers one is queued (256 lines, 64 KiB; the rest are
 * counted and reported, "N log lines lost: the log callback was not keeping up") for that thread to
 * deliver next, and its own thread waits for that at most 100 ms, and not at all while a call has
 * already outlasted such a wait. A line logged from inside the callback follows once it has
 * returned. Logging never waits on a reader: standard error that is not a regular file is written
 * by a thread of the logger from a bounded queue, and lines that do not fit are counted and
 * reported ("N log lines lost: ..."); so is a line that must wait when there is no memory to queue
 * it. Each call site (format string and level), however many log, passes at most
 * LOGGER_REPEAT_LIMIT lines a second; the lines held back are reported as "Suppressed N more lines
 * like "<format>"" once its second is over (with the next line logged, or when the logger is
 * destroyed). Without memory for more sites, a site not yet known has its lines held back
 * uncounted. Logging never throws or aborts for want of memory. Every message is escaped with
 * logger_escape before delivery, so bytes that came from the network reach neither a terminal nor a
 * host's log as control characters or as ill-formed UTF-8. */
#ifndef RAOP_LOGGER_H
#define RAOP_LOGGER_H

#include "contract.h"

#include <stddef.h>
#include <stdint.h>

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

/* Lines a second that one call site may log; the rest are counted and reported. */
#define LOGGER_REPEAT_LIMIT 10

typedef struct logger_s logger_t;

/* The message is NUL-terminated, has no trailing newline and is valid only during the call. */
typedef void (*logger_callback_t)(int level, const char *message);

/* Level 7, no callback. Null, with nothing left behind, when out of memory. */
logger_t *logger_init(void);
/* No thread may still be logging. Reports lines held back by the repeat limit, then gives the
 * standard-error writer up to a second to drain its queue; a writer stuck on a reader that does not
 * read is left to end by itself, and the lines it still holds are lost. */
void logger_destroy(logger_t *logger);

/* Any integer; a negative level silences everything. */
void logger_set_level(logger_t *logger, int level);
/* Null sends messages to standard error. Lines not yet delivered go to the new callback. Waits
 * until no line is being delivered to an older one; from inside the callback, where that would
 * never be, it returns at once and the lines after the current one go to the new callback. */
void logger_set_callback(logger_t *logger, logger_callback_t callback);

/* Like logger_set_callback, with `context` passed back as the callback's first argument; either
 * setter replaces what the other set. */
typedef void (*logger_context_callback_t)(void *context, int level, const char *message);
void logger_set_context_callback(logger_t *logger, logger_context_callback_t callback, void *context);

/* printf-style; the formatted text is cut at 4094 characters, then escaped (and cut again at 4094
 * characters, between whole escapes). */
void logger_log(logger_t *logger, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* The message in the console's encoding as a new string to free, or null when it can be written
 * unchanged (always, here). */
char *logger_utf8_to_local(const char *message);

/* Copies `length` bytes of `text` into `out` (room for `size` bytes, at least 1) as printable text:
 * printable ASCII and well-formed UTF-8 characters from U+00A0 up stay as they are; a backslash
 * becomes two; every other byte (C0 controls, DEL, the C1 controls U+0080-U+009F, and each byte of
 * ill-formed UTF-8) becomes \xNN in lower-case hex. Stops before an escape or character that would
 * not fit. Returns the length written, without the NUL that always ends it. */
size_t logger_escape(char *out, size_t size, const char *text, size_t length);

/* The clock of the repeat limit, in milliseconds on any steady scale (for tests; default
 * CLOCK_MONOTONIC). */
void logger_set_clock(logger_t *logger, uint64_t (*now_ms)(void));

#ifdef __cplusplus
}
#endif

#endif
