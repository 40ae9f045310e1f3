/* dnssd.h: announcing a receiver on the local network over DNS Service Discovery. */
#ifndef RAOP_DNSSD_H
#define RAOP_DNSSD_H

#ifndef RAOP_API
#define RAOP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dnssd_s dnssd_t;

#ifdef __cplusplus
}
#endif

#endif
