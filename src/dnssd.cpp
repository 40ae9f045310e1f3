// SPDX-License-Identifier: MIT
// dnssd: builds the names and TXT records of the receiver's two DNS-SD services and registers them
// through the seven DNS-SD client operations bound when the object is created.
#define DNSSD_OPERATIONS_TABLE
#include "dnssd.h"

#include "contract.h"
#include "utils.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

struct dnssd_s {
    dnssd_operations_t ops;
    DNSServiceRef raop_service;
    DNSServiceRef airplay_service;
};

namespace
{

constexpr int kRaopNameSize = 256; // hex address, "@", the host's name, NUL
constexpr int kDeviceIdSize = 18;  // six colon-joined pairs and the NUL
constexpr int kFeaturesSize = 16;
constexpr int kErrorNoMemory = 2;    // stored through dnssd_init's error argument
constexpr int kRegisterRefused = -3; // DNSServiceRegister reported a failure

struct TxtEntry {
    const char *key;
    const char *value; // null: "true" or "false" after the password flag
};

// The RAOP TXT record, in the order senders expect it.
constexpr TxtEntry kRaopTxt[] = {
    {"txtvers", "1"},  {"ch", "2"},     {"cn", "0,1"},    {"et", "0,1"},   {"sv", "false"},
    {"da", "true"},    {"sr", "44100"}, {"ss", "16"},     {"pw", nullptr}, {"vn", "3"},
    {"tp", "TCP,UDP"}, {"md", "0,1,2"}, {"vs", "130.14"}, {"sm", "false"}, {"ek", "1"},
};

constexpr char kAirplayModel[] = "AppleTV2,1";

const dnssd_operations_t kPlatformOperations = {
    DNSServiceRegister, DNSServiceRefDeallocate, TXTRecordCreate,     TXTRecordSetValue,
    TXTRecordGetLength, TXTRecordGetBytesPtr,    TXTRecordDeallocate,
};

// A TXT record whose storage the DNS-SD library supplies and grows; released when it goes out of
// scope, on every path.
class TxtRecord
{
  public:
    explicit TxtRecord(const dnssd_operations_t &ops) : ops_(ops)
    {
        ops_.TXTRecordCreate(&record_, 0, nullptr);
    }
    ~TxtRecord() { ops_.TXTRecordDeallocate(&record_); }
    TxtRecord(const TxtRecord &) = delete;
    TxtRecord &operator=(const TxtRecord &) = delete;

    // The result is not examined: a value the library could not add is simply missing.
    void set(const char *key, const char *value)
    {
        ops_.TXTRecordSetValue(&record_, key, static_cast<uint8_t>(std::strlen(value)), value);
    }
    uint16_t length() const { return ops_.TXTRecordGetLength(&record_); }
    const void *bytes() const { return ops_.TXTRecordGetBytesPtr(&record_); }

  private:
    const dnssd_operations_t &ops_;
    TXTRecordRef record_;
};

// Registers on all interfaces in the default domain under this host's name, with no reply callback.
// The reference goes to `slot` only on success, so a refused registration leaves the held one alone.
bool register_service(dnssd_t *dnssd, DNSServiceRef *slot, const char *name, const char *type,
                      unsigned short port, const TxtRecord &txt)
{
    DNSServiceRef service = nullptr;
    const uint16_t txt_length = txt.length();
    const void *txt_bytes = txt.bytes();
    DNSServiceErrorType result = dnssd->ops.DNSServiceRegister(
        &service, 0, 0, name, type, nullptr, nullptr, htons(port), txt_length, txt_bytes, nullptr, nullptr);
    if (result != kDNSServiceErr_NoError) return false;
    *slot = service;
    return true;
}

void unregister_service(dnssd_t *dnssd, DNSServiceRef *slot)
{
    if (!*slot) return;
    dnssd->ops.DNSServiceRefDeallocate(*slot);
    *slot = nullptr;
}

} // namespace

dnssd_t *dnssd_init_with_operations(const dnssd_operations_t *operations, int *error)
{
    RAOP_ASSERT("dnssd", operations);
    RAOP_ASSERT("dnssd", operations->DNSServiceRegister && operations->DNSServiceRefDeallocate &&
                             operations->TXTRecordCreate && operations->TXTRecordSetValue &&
                             operations->TXTRecordGetLength && operations->TXTRecordGetBytesPtr &&
                             operations->TXTRecordDeallocate);
    dnssd_t *dnssd = new (std::nothrow) dnssd_s{};
    if (!dnssd) {
        if (error) *error = kErrorNoMemory;
        return nullptr;
    }
    dnssd->ops = *operations;
    if (error) *error = 0;
    return dnssd;
}

dnssd_t *dnssd_init(int *error)
{
    return dnssd_init_with_operations(&kPlatformOperations, error);
}

int dnssd_register_raop(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                        int hwaddrlen, int password)
{
    RAOP_ASSERT("dnssd", dnssd);
    RAOP_ASSERT("dnssd", name);
    RAOP_ASSERT("dnssd", hwaddr);

    TxtRecord txt(dnssd->ops);
    for (const TxtEntry &entry : kRaopTxt)
        txt.set(entry.key, entry.value ? entry.value : (password ? "true" : "false"));

    char service_name[kRaopNameSize];
    int written = utils_hwaddr_raop(service_name, sizeof(service_name), hwaddr, hwaddrlen);
    if (written < 0) return -1;
    const size_t hex_length = static_cast<size_t>(written) - 1;
    const size_t name_length = std::strlen(name);
    if (name_length > sizeof(service_name) - 2 - hex_length) return -2;
    service_name[hex_length] = '@';
    std::memcpy(service_name + hex_length + 1, name, name_length + 1);

    if (!register_service(dnssd, &dnssd->raop_service, service_name, "_raop._tcp", port, txt))
        return kRegisterRefused;
    return 1;
}

int dnssd_register_airplay(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                           int hwaddrlen)
{
    RAOP_ASSERT("dnssd", dnssd);
    RAOP_ASSERT("dnssd", name);
    RAOP_ASSERT("dnssd", hwaddr);

    char device_id[kDeviceIdSize];
    if (utils_hwaddr_airplay(device_id, sizeof(device_id), hwaddr, hwaddrlen) < 0) return -1;
    char features[kFeaturesSize];
    std::snprintf(features, sizeof(features), "0x%x", 7u);

    TxtRecord txt(dnssd->ops);
    txt.set("deviceid", device_id);
    txt.set("features", features);
    txt.set("model", kAirplayModel);

    if (!register_service(dnssd, &dnssd->airplay_service, name, "_airplay._tcp", port, txt))
        return kRegisterRefused;
    return 0;
}

void dnssd_unregister_raop(dnssd_t *dnssd)
{
    RAOP_ASSERT("dnssd", dnssd);
    unregister_service(dnssd, &dnssd->raop_service);
}

void dnssd_unregister_airplay(dnssd_t *dnssd)
{
    RAOP_ASSERT("dnssd", dnssd);
    unregister_service(dnssd, &dnssd->airplay_service);
}

void dnssd_destroy(dnssd_t *dnssd)
{
    delete dnssd;
}
