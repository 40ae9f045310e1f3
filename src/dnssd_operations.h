// SPDX-License-Identifier: MIT
/* dnssd_operations: the seam between the announcer (dnssd.cpp) and the system's DNS-SD client, for
 * the library's own tests; not installed and not exported. An announcer made here calls the
 * operations given (copied) instead of the system's, and a watching one retries on the schedule
 * given, so that a test can stand in for the daemon without waiting seconds. */
#ifndef RAOP_DNSSD_OPERATIONS_H
#define RAOP_DNSSD_OPERATIONS_H

#include "dnssd.h"

#include <dns_sd.h>

#ifdef __cplusplus
extern "C" {
#endif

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
    // Needed by a watching announcer only (may be null otherwise): the descriptor that becomes
    // readable when a reply waits, and the call that delivers it to the reply callback.
    int(DNSSD_API *DNSServiceRefSockFD)(DNSServiceRef sdRef);
    DNSServiceErrorType(DNSSD_API *DNSServiceProcessResult)(DNSServiceRef sdRef);
} dnssd_operations_t;

/* As dnssd_init. `operations` must not be NULL, nor any of its first seven functions. */
dnssd_t *dnssd_init_with_operations(const dnssd_operations_t *operations, int *error);

/* As dnssd_init_watching, with the retries while no daemon answers made after `retry_first_ms`,
 * then at doubling intervals up to `retry_max_ms`. `operations` must not be NULL, nor any of its
 * nine functions; 0 < retry_first_ms <= retry_max_ms. */
dnssd_t *dnssd_init_watching_with_operations(const dnssd_operations_t *operations,
                                             dnssd_event_callback_t callback, void *cls, int retry_first_ms,
                                             int retry_max_ms, int *error);

#ifdef __cplusplus
}
#endif

#endif
