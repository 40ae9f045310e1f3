/* SPDX-License-Identifier: MIT */
/* dnssd.h: announcing a receiver on the local network over DNS Service Discovery.
 *
 * The host creates a dnssd_t with dnssd_init, registers the RAOP service and, if it wishes, the
 * AirPlay service with the TCP port that raop_start reported, withdraws them with the unregister
 * functions and frees the object with dnssd_destroy. The object is the host's; it shares nothing with
 * the receiver (raop_t) and takes no lock: use each dnssd_t from one thread at a time.
 *
 * The work is done by the system's DNS-SD client (on Linux the compatibility library of Avahi, which
 * talks to avahi-daemon over the system D-Bus). A registration stays announced until it is
 * unregistered or the process ends. The Avahi library prints a warning on standard error once per
 * process; setting the environment variable AVAHI_COMPAT_NOWARN=1 before the first registration
 * silences it.
 *
 * Contract violations (the null arguments named below) end the program with an assertion failure.
 */
#ifndef RAOP_DNSSD_H
#define RAOP_DNSSD_H

#include "raop_api.h"

#ifdef DNSSD_OPERATIONS_TABLE
#include <dns_sd.h>
#endif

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
 *   -2 when the service name would be longer than 255 bytes (with 6 address bytes, when `name` is
 *      longer than 242 bytes),
 *   -3 when the DNS-SD client refuses the registration: no daemon or bus running, the name already
 *      taken with other data, or a name the daemon does not accept (avahi-daemon takes service names
 *      of at most 63 bytes, so with 6 address bytes `name` may hold at most 50).
 * Nothing is registered on failure, and an earlier RAOP registration of this object stays as it was.
 * A successful registration while one is already held replaces the held one without withdrawing it:
 * unregister first. `dnssd`, `name` and `hwaddr` must not be NULL; both are only read during the call.
 */
RAOP_API int dnssd_register_raop(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                                 int hwaddrlen, int password);

/* Registers the `_airplay._tcp` service named `name` on `port`, with the TXT record
 * "deviceid=<hardware address as lower-case pairs joined by ':'>", "features=0x7",
 * "model=AppleTV2,1".
 * Returns 0 on success (note: not 1);
 *   -1 when the hardware address is longer than 6 bytes or `hwaddrlen` is negative,
 *   -3 when the DNS-SD client refuses the registration (as for dnssd_register_raop; `name` may hold at
 *      most 63 bytes).
 * Nothing is registered on failure. Otherwise as dnssd_register_raop. */
RAOP_API int dnssd_register_airplay(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                                    int hwaddrlen);

/* Withdraw the RAOP or AirPlay registration, if one is held; otherwise do nothing. Calling either
 * twice is harmless. `dnssd` must not be NULL. */
RAOP_API void dnssd_unregister_raop(dnssd_t *dnssd);
RAOP_API void dnssd_unregister_airplay(dnssd_t *dnssd);

/* Frees the object; NULL is ignored. It does not withdraw the registrations: call the two unregister
 * functions first, or they stay announced until the process ends. */
RAOP_API void dnssd_destroy(dnssd_t *dnssd);

#ifdef DNSSD_OPERATIONS_TABLE
/* For the library's own tests, not exported from libraop.so: an announcer that makes its DNS-SD
 * client calls through `operations` (copied) instead of the system's. Needs dns_sd.h. */
typedef struct dnssd_operations_s {
    DNSServiceErrorType(DNSSD_API *DNSServiceRegister)(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                                       uint32_t interfaceIndex, const char *name,
                                                       const char *regtype, const char *domain,
                                                       const char *host, uint16_t port, uint16_t txtLen,
                                                       const void *txtRecord,
                                                       DNSServiceRegisterReply callBack, void *context);
    void(DNSSD_API *DNSServiceRefDeallocate)(DNSServiceRef sdRef);
    void(DNSSD_API *TXTRecordCreate)(TXTRecordRef *txtRecord, uint16_t bufferLen, void *buffer);
    DNSServiceErrorType(DNSSD_API *TXTRecordSetValue)(TXTRecordRef *txtRecord, const char *key,
                                                      uint8_t valueSize, const void *value);
    uint16_t(DNSSD_API *TXTRecordGetLength)(const TXTRecordRef *txtRecord);
    const void *(DNSSD_API *TXTRecordGetBytesPtr)(const TXTRecordRef *txtRecord);
    void(DNSSD_API *TXTRecordDeallocate)(TXTRecordRef *txtRecord);
} dnssd_operations_t;

/* As dnssd_init. `operations` must not be NULL, nor any of its seven functions. */
dnssd_t *dnssd_init_with_operations(const dnssd_operations_t *operations, int *error);
#endif

#ifdef __cplusplus
}
#endif

#endif
