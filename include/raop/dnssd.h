/* SPDX-License-Identifier: MIT */
/* dnssd.h: announcing a receiver on the local network over DNS Service Discovery.
 *
 * The host creates a dnssd_t with dnssd_init, registers the RAOP service and, if it wishes, the
 * AirPlay service with the TCP port that raop_start reported, withdraws them with the unregister
 * functions and frees the object with dnssd_destroy. The object is the host's; it shares nothing with
 * the receiver (raop_t) and takes no lock: use each dnssd_t from one thread at a time.
 *
 * The work is done by the system's DNS-SD client (on Linux the compatibility library of Avahi, which
 * talks to avahi-daemon over the system D-Bus). An announcer made by dnssd_init registers once: its
 * registration stays announced until it is unregistered, the process ends or the daemon stops. One
 * made by dnssd_init_watching keeps its registrations announced: a thread of its own registers them
 * again when the daemon restarts or starts late, renames a service whose name is taken, and tells
 * the host through a callback (see below). The Avahi library prints a warning on standard error once per
 * process; setting the environment variable AVAHI_COMPAT_NOWARN=1 before the first registration
 * silences it.
 *
 * Contract violations (the null arguments named below) end the program with an assertion failure.
 */
#ifndef RAOP_DNSSD_H
#define RAOP_DNSSD_H

#include "raop_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dnssd_s dnssd_t;

/* Creates an announcer with nothing registered. `error` may be NULL; otherwise it receives 0 on
 * success, or 2 when memory runs out, in which case the result is NULL. */
RAOP_API dnssd_t *dnssd_init(int *error);

/* Registers the `_raop._tcp` service named "<HWADDR>@<name>", where HWADDR is the hardware address in
 * upper-case hexadecimal without separators (00 11 22 AA BB CC and "Living Room" give
 * "001122AABBCC@Living Room"), on `port` (host byte order: the receiver's RTSP port), on all
 * interfaces of the default domain under this host's name. The TXT record announces 2 channels of
 * 16-bit samples at 44100 Hz over TCP and UDP, and "pw=true" when `password` is nonzero ("pw=false"
 * otherwise), so senders know whether to ask for one.
 * Returns 1 on success;
 *   -1 when the hardware address is too long for the name (more than 127 bytes) or `hwaddrlen` is
 *      negative,
 *   -2 when the service name would be longer than 63 bytes, the limit of a DNS
 *      label (DNSSD_NAME_MAX): with 6 address bytes, when `name` is longer than 50 bytes,
 *   -3 when the DNS-SD client refuses the registration: no daemon or bus running, the name already
 *      taken with other data, or a name the daemon does not accept, or memory runs out (an announcer made by
 *      dnssd_init_watching holds the registration instead when no daemon answers, and renames a
 *      service whose name is taken).
 * Nothing is registered on failure, and an earlier RAOP registration of this object stays as it was.
 * A successful registration while one is already held replaces the held one without withdrawing it:
 * unregister first. `dnssd`, `name` and `hwaddr` must not be NULL; both are only read during the call.
 */
RAOP_API int dnssd_register_raop(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                                 int hwaddrlen, int password);

/* Registers the `_airplay._tcp` service named `name` on `port`, with the TXT record
 * "deviceid=<hardware address as lower-case pairs joined by ':'>", "features=0x7",
 * "model=AppleTV2,1" (with AirPlay 2 announced, the record dnssd_set_airplay2 describes).
 * Returns 0 on success (note: not 1);
 *   -1 when the hardware address is longer than 6 bytes or `hwaddrlen` is negative,
 *   -2 when `name` is longer than 63 bytes (DNSSD_NAME_MAX),
 *   -3 when the DNS-SD client refuses the registration (as for dnssd_register_raop).
 * Nothing is registered on failure. Otherwise as dnssd_register_raop. */
RAOP_API int dnssd_register_airplay(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                                    int hwaddrlen);

/* The encryption types the RAOP TXT record announces in "et", for the RAOP registrations made after
 * the call: DNSSD_ENCRYPTION_NONE ("et=0"), DNSSD_ENCRYPTION_RSA ("et=1"), or both ("et=0,1", the
 * default). Common senders choose RSA whenever "et" lists it, wrapping the stream's AES key for a
 * public key they hold: a receiver whose private key is not the one they encrypt to announces
 * DNSSD_ENCRYPTION_NONE alone, or such senders find it and cannot stream to it. Returns 0, or -1 (nothing
 * changed) for any other value of `types`. `dnssd` must not be NULL. */
#define DNSSD_ENCRYPTION_NONE 1
#define DNSSD_ENCRYPTION_RSA 2
RAOP_API int dnssd_set_raop_encryption(dnssd_t *dnssd, int types);

/* Announces AirPlay 2 in the AirPlay TXT record of the registrations made after the call; off
 * (the default, and with a NULL `public_key`) the record is the one above. `public_key` is the
 * receiver's 32-byte Ed25519 public key (raop_get_public_key, `key_len` 32), `model` the model
 * string to announce (NULL: "AppleTV2,1"; 1 to 249 bytes). With AirPlay 2 the record is
 * "deviceid=...", "features=0x3C0200,0x14000", "flags=0x4", "model=<model>", "srcvers=366.0",
 * "pi=<pairing identifier>", "gid=<the same>", "pk=<public key in lower-case hex>". The features
 * claim audio (bit 9), its formats (18 to 21), HomeKit and transient pairing (46, 48); not buffered
 * audio (40) or PTP timing (41), so it is off by default: Apple's senders that see AirPlay 2
 * expect more of a receiver than this one serves. The flags are 0x84 (bit 7, password required)
 * when the last successful RAOP registration of this announcer said `password`, so register the
 * RAOP service first; bits 3 and 9 (PIN, one-time pairing) are never set, so senders take
 * transient pairing. The pairing identifier is a UUID derived from the public key: the same key
 * gives the same identifier on every run. The RAOP record stays as it is ("et" never lists 4,
 * which makes some senders take a path of their own).
 * Returns 0; -1 (nothing changed) when `key_len` is not 32 or `model` is empty or too long; -2
 * (nothing changed) when memory runs out. `dnssd` must not be NULL. */
RAOP_API int dnssd_set_airplay2(dnssd_t *dnssd, const unsigned char *public_key, int key_len,
                                const char *model);

/* Withdraw the RAOP or AirPlay registration, if one is held; otherwise do nothing. Calling either
 * twice is harmless. `dnssd` must not be NULL. */
RAOP_API void dnssd_unregister_raop(dnssd_t *dnssd);
RAOP_API void dnssd_unregister_airplay(dnssd_t *dnssd);

/* Frees the object; NULL is ignored. An announcer made by dnssd_init does not withdraw its
 * registrations: call the two unregister functions first, or they stay announced until the process
 * ends. One made by dnssd_init_watching withdraws them, as its unregister functions do, and then
 * stops its thread (not from within its own callback): no event is delivered after it returns. */
RAOP_API void dnssd_destroy(dnssd_t *dnssd);

/* The longest service name in bytes: one DNS label. For the RAOP service this is the whole
 * "<HWADDR>@<name>". */
#define DNSSD_NAME_MAX 63

/* The services, as events name them. */
#define DNSSD_SERVICE_RAOP 1
#define DNSSD_SERVICE_AIRPLAY 2

/* What became of a registration. */
#define DNSSD_EVENT_ANNOUNCED 1 /* the daemon announces the service under `name`, the name asked for */
#define DNSSD_EVENT_RENAMED                                                                                  \
    2 /* the name asked for is taken on the network: announced under `name`                                  \
         instead, the next free of "<name> (2)", "<name> (3)", ... */
#define DNSSD_EVENT_NO_DAEMON                                                                                \
    3 /* no DNS-SD daemon answers (avahi-daemon or the system bus is not                                     \
         running, or it stopped): the registration is held and made again                                    \
         once the daemon is back; `name` is the name asked for */
#define DNSSD_EVENT_REFUSED                                                                                  \
    4 /* the daemon refused the registration for good (it is dropped, as if                                  \
         unregistered); `name` is the name last tried */

/* Receives the events of an announcer made by dnssd_init_watching, on that announcer's own thread,
 * one at a time. `service` is DNSSD_SERVICE_RAOP or DNSSD_SERVICE_AIRPLAY, `event` one of the
 * DNSSD_EVENT_ values, `name` the full service name (for the RAOP service "<HWADDR>@<name>"), valid
 * during the call. Each change is reported once: ANNOUNCED or RENAMED once the daemon has taken the
 * name (again after each return of the daemon), NO_DAEMON once per absence. The callback may call
 * the register and unregister functions of its announcer, but not dnssd_destroy. */
typedef void (*dnssd_event_callback_t)(void *cls, int service, int event, const char *name);

/* Creates an announcer that keeps its registrations announced, reporting to `callback` (with `cls`;
 * the callback may be NULL). Its two register functions then work as above, except that
 *   - when no daemon answers, they hold the registration and return success: the service is
 *     registered as soon as a daemon answers (checked every few seconds), and again after the daemon
 *     restarts;
 *   - when the name is taken, the service is registered under the next free name of "<name> (2)",
 *     "<name> (3)", ... (a trailing " (N)" of the name counts up; the name is shortened, at a UTF-8
 *     character boundary, where the number would not fit DNSSD_NAME_MAX);
 *   - success means the registration is held, not yet announced: the events say when it is;
 *   - a registration while one of the same service is held withdraws the held one first.
 * No event is delivered for a service after its unregister function has returned. `error` may be
 * NULL; otherwise it receives 0 on success, 2 when memory runs out, 3 when the thread cannot be
 * started; the result is then NULL. Free it with dnssd_destroy. */
RAOP_API dnssd_t *dnssd_init_watching(dnssd_event_callback_t callback, void *cls, int *error);

#ifdef __cplusplus
}
#endif

#endif
