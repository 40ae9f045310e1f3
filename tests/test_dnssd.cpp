// SPDX-License-Identifier: MIT
#define DNSSD_OPERATIONS_TABLE
#include "dnssd.h"

#include "support/avahi_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

using raop_test::AvahiEnv;
using raop_test::BrowsedService;

const char kHwaddr[] = "\x00\x11\x22\xAA\xBB\xCC";
const char kName[] = "Living Room";

// The TXT record in wire form: each entry preceded by its length byte.
std::string txt_wire(const std::vector<std::string> &entries)
{
    std::string wire;
    for (const std::string &e : entries)
        wire += static_cast<char>(e.size()) + e;
    return wire;
}

std::vector<std::string> raop_txt(const char *pw)
{
    return {"txtvers=1", "ch=2",       "cn=0,1",
            "et=0,1",    "sv=false",   "da=true",
            "sr=44100",  "ss=16",      std::string("pw=") + pw,
            "vn=3",      "tp=TCP,UDP", "md=0,1,2",
            "vs=130.14", "sm=false",   "ek=1"};
}

const std::vector<std::string> kAirplayTxt = {"deviceid=00:11:22:aa:bb:cc", "features=0x7",
                                              "model=AppleTV2,1"};

// ---- A recording stand-in for the seven DNS-SD client operations ----

struct Registration {
    std::string name;
    std::string type;
    DNSServiceFlags flags;
    uint32_t interface_index;
    bool domain_null, host_null, callback_null, context_null;
    uint8_t port[2]; // as passed, in memory order
    std::string txt;
    DNSServiceRef service;
};

struct Recorder {
    std::vector<Registration> registrations; // accepted and refused alike
    std::vector<DNSServiceRef> deallocated;
    int txt_created = 0;
    int txt_released = 0;
    DNSServiceErrorType register_result = kDNSServiceErr_NoError;
    char service_tokens[16] = {}; // their addresses serve as service references
};

Recorder *recorder;

// The stand-in keeps each record's bytes in a std::string whose address sits in the TXTRecordRef.
std::string *&txt_storage(TXTRecordRef *ref)
{
    return *reinterpret_cast<std::string **>(ref->PrivateData);
}
const std::string *txt_storage(const TXTRecordRef *ref)
{
    return *reinterpret_cast<std::string *const *>(ref->PrivateData);
}

DNSServiceErrorType DNSSD_API fake_register(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                            uint32_t interfaceIndex, const char *name, const char *regtype,
                                            const char *domain, const char *host, uint16_t port,
                                            uint16_t txtLen, const void *txtRecord,
                                            DNSServiceRegisterReply callBack, void *context)
{
    Registration r{};
    r.name = name;
    r.type = regtype;
    r.flags = flags;
    r.interface_index = interfaceIndex;
    r.domain_null = domain == nullptr;
    r.host_null = host == nullptr;
    r.callback_null = callBack == nullptr;
    r.context_null = context == nullptr;
    std::memcpy(r.port, &port, 2);
    r.txt.assign(static_cast<const char *>(txtRecord), txtLen);
    if (recorder->register_result == kDNSServiceErr_NoError) {
        r.service =
            reinterpret_cast<DNSServiceRef>(&recorder->service_tokens[recorder->registrations.size()]);
        *sdRef = r.service;
    }
    recorder->registrations.push_back(r);
    return recorder->register_result;
}

void DNSSD_API fake_deallocate(DNSServiceRef sdRef)
{
    recorder->deallocated.push_back(sdRef);
}

void DNSSD_API fake_txt_create(TXTRecordRef *txtRecord, uint16_t bufferLen, void *buffer)
{
    EXPECT_EQ(bufferLen, 0);
    EXPECT_EQ(buffer, nullptr);
    txt_storage(txtRecord) = new std::string;
    ++recorder->txt_created;
}

DNSServiceErrorType DNSSD_API fake_txt_set(TXTRecordRef *txtRecord, const char *key, uint8_t valueSize,
                                           const void *value)
{
    std::string entry = std::string(key) + "=" + std::string(static_cast<const char *>(value), valueSize);
    *txt_storage(txtRecord) += static_cast<char>(entry.size()) + entry;
    return kDNSServiceErr_NoError;
}

uint16_t DNSSD_API fake_txt_length(const TXTRecordRef *txtRecord)
{
    return static_cast<uint16_t>(txt_storage(txtRecord)->size());
}

const void *DNSSD_API fake_txt_bytes(const TXTRecordRef *txtRecord)
{
    return txt_storage(txtRecord)->data();
}

void DNSSD_API fake_txt_deallocate(TXTRecordRef *txtRecord)
{
    delete txt_storage(txtRecord);
    txt_storage(txtRecord) = nullptr;
    ++recorder->txt_released;
}

const dnssd_operations_t kStandIn = {fake_register,   fake_deallocate, fake_txt_create,    fake_txt_set,
                                     fake_txt_length, fake_txt_bytes,  fake_txt_deallocate};

class DnssdStandIn : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        recorder = &rec;
        int error = -1;
        dnssd = dnssd_init_with_operations(&kStandIn, &error);
        ASSERT_NE(dnssd, nullptr);
        EXPECT_EQ(error, 0);
    }
    void TearDown() override
    {
        dnssd_destroy(dnssd);
        EXPECT_EQ(rec.txt_created, rec.txt_released) << "every TXT record is released";
        recorder = nullptr;
    }

    Recorder rec;
    dnssd_t *dnssd = nullptr;
};

TEST_F(DnssdStandIn, RaopServiceCarriesNamePortAndTxtRecord)
{
    const struct {
        int password;
        const char *pw;
    } cases[] = {{0, "false"}, {1, "true"}, {-7, "true"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        rec.registrations.clear();
        ASSERT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, c.password), 1);
        ASSERT_EQ(rec.registrations.size(), 1u);
        const Registration &r = rec.registrations[0];
        EXPECT_EQ(r.name, "001122AABBCC@Living Room");
        EXPECT_EQ(r.type, "_raop._tcp");
        EXPECT_EQ(r.port[0], 0x13);
        EXPECT_EQ(r.port[1], 0x88);
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.interface_index, 0u);
        EXPECT_TRUE(r.domain_null && r.host_null && r.callback_null && r.context_null);
        EXPECT_EQ(r.txt, txt_wire(raop_txt(c.pw)));
        EXPECT_EQ(rec.txt_created, rec.txt_released);
        dnssd_unregister_raop(dnssd);
    }
    // The wire form begins with the length byte of "txtvers=1".
    EXPECT_EQ(rec.registrations[0].txt.substr(0, 10), std::string("\x09txtvers=1"));
}

TEST_F(DnssdStandIn, AirplayServiceCarriesNamePortAndTxtRecord)
{
    ASSERT_EQ(dnssd_register_airplay(dnssd, kName, 7000, kHwaddr, 6), 0);
    ASSERT_EQ(rec.registrations.size(), 1u);
    const Registration &r = rec.registrations[0];
    EXPECT_EQ(r.name, kName);
    EXPECT_EQ(r.type, "_airplay._tcp");
    EXPECT_EQ(r.port[0], 0x1B);
    EXPECT_EQ(r.port[1], 0x58);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.interface_index, 0u);
    EXPECT_TRUE(r.domain_null && r.host_null && r.callback_null && r.context_null);
    EXPECT_EQ(r.txt, txt_wire(kAirplayTxt));
}

// Length limits of the hardware address and the name; a refused call registers nothing.
TEST_F(DnssdStandIn, AddressAndNameLimits)
{
    const char address[129] = "\x00\x11\x22\x33\x44\x55\x66";
    const struct {
        bool raop;
        int hwaddrlen;
        size_t namelen;
        int result;
        const char *registered_prefix; // null: nothing registered
    } cases[] = {
        {true, 6, 242, 1, "001122334455@"}, // 12 + 242 + "@" + NUL = 256
        {true, 6, 243, -2, nullptr},
        {true, 7, 3, 1, "00112233445566@"}, // 14 digits for 7 bytes
        {true, 0, 3, 1, "@"},
        {true, 127, 0, 1, "0011223344556600"}, // 254 digits and "@": 255 characters
        {true, 127, 1, -2, nullptr},
        {true, 128, 0, -1, nullptr},
        {true, -1, 3, -1, nullptr},
        {false, 6, 3, 0, "xxx"},
        {false, 7, 3, -1, nullptr},
        {false, -1, 3, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.raop ? "raop" : "airplay") << " hwaddrlen " << c.hwaddrlen
                                        << " name length " << c.namelen);
        rec.registrations.clear();
        rec.txt_created = rec.txt_released = 0;
        const std::string name(c.namelen, 'x');
        int result = c.raop ? dnssd_register_raop(dnssd, name.c_str(), 5000, address, c.hwaddrlen, 0)
                            : dnssd_register_airplay(dnssd, name.c_str(), 5000, address, c.hwaddrlen);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rec.txt_created, rec.txt_released);
        if (!c.registered_prefix) {
            EXPECT_TRUE(rec.registrations.empty());
            // The AirPlay address check comes before the TXT record is made.
            if (!c.raop) {
                EXPECT_EQ(rec.txt_created, 0);
            }
            continue;
        }
        ASSERT_EQ(rec.registrations.size(), 1u);
        const std::string &registered = rec.registrations[0].name;
        EXPECT_EQ(registered.rfind(c.registered_prefix, 0), 0u) << registered;
        if (c.raop) {
            EXPECT_EQ(registered.size(), 2 * static_cast<size_t>(c.hwaddrlen) + 1 + c.namelen);
            EXPECT_EQ(registered.substr(registered.size() - c.namelen), name);
            dnssd_unregister_raop(dnssd);
        } else {
            dnssd_unregister_airplay(dnssd);
        }
    }
}

TEST_F(DnssdStandIn, UnregisterWithdrawsEachServiceOnce)
{
    dnssd_unregister_raop(dnssd);
    dnssd_unregister_airplay(dnssd);
    EXPECT_TRUE(rec.deallocated.empty());

    ASSERT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 0), 1);
    ASSERT_EQ(dnssd_register_airplay(dnssd, kName, 5000, kHwaddr, 6), 0);
    const DNSServiceRef raop = rec.registrations[0].service;
    const DNSServiceRef airplay = rec.registrations[1].service;

    dnssd_unregister_raop(dnssd);
    dnssd_unregister_raop(dnssd);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{raop});
    dnssd_unregister_airplay(dnssd);
    dnssd_unregister_airplay(dnssd);
    EXPECT_EQ(rec.deallocated, (std::vector<DNSServiceRef>{raop, airplay}));

    // Destroying the object leaves a held registration alone.
    ASSERT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 0), 1);
    dnssd_destroy(dnssd);
    dnssd = nullptr;
    EXPECT_EQ(rec.deallocated.size(), 2u);
    dnssd_destroy(nullptr);
}

TEST_F(DnssdStandIn, RefusedRegistrationIsReportedAndKeepsTheHeldOne)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 0), 1);
    const DNSServiceRef held = rec.registrations[0].service;

    rec.register_result = kDNSServiceErr_Unknown;
    EXPECT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 1), -3);
    EXPECT_EQ(dnssd_register_airplay(dnssd, kName, 5000, kHwaddr, 6), -3);
    EXPECT_EQ(rec.registrations.size(), 3u);
    EXPECT_EQ(rec.txt_created, rec.txt_released);

    dnssd_unregister_airplay(dnssd);
    EXPECT_TRUE(rec.deallocated.empty()) << "a refused registration holds no reference";
    dnssd_unregister_raop(dnssd);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{held});
}

TEST(DnssdContract, NullArgumentsAreContractViolations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dnssd_t *dnssd = dnssd_init(nullptr);
    ASSERT_NE(dnssd, nullptr);
    EXPECT_DEATH(dnssd_register_raop(nullptr, kName, 5000, kHwaddr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_register_raop(dnssd, nullptr, 5000, kHwaddr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: name");
    EXPECT_DEATH(dnssd_register_raop(dnssd, kName, 5000, nullptr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: hwaddr");
    EXPECT_DEATH(dnssd_register_airplay(nullptr, kName, 5000, kHwaddr, 6),
                 "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_register_airplay(dnssd, nullptr, 5000, kHwaddr, 6),
                 "dnssd:[0-9]+: assertion failed: name");
    EXPECT_DEATH(dnssd_register_airplay(dnssd, kName, 5000, nullptr, 6),
                 "dnssd:[0-9]+: assertion failed: hwaddr");
    EXPECT_DEATH(dnssd_unregister_raop(nullptr), "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_unregister_airplay(nullptr), "dnssd:[0-9]+: assertion failed: dnssd");
    dnssd_destroy(dnssd);
}

// ---- The system's DNS-SD client ----

// Points the client at a bus address for the life of the object.
class BusAddress
{
  public:
    explicit BusAddress(const std::string &address)
    {
        if (const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress()
    {
        if (saved_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

  private:
    std::optional<std::string> saved_;
};

TEST(DnssdSystem, RegistrationWithoutDaemonReportsFailure)
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    // The private bus's address, with no bus behind it (see AvahiEnv::bus_address).
    BusAddress nowhere(AvahiEnv::bus_address());
    int error = -1;
    dnssd_t *dnssd = dnssd_init(&error);
    ASSERT_NE(dnssd, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 0), -3);
    EXPECT_EQ(dnssd_register_airplay(dnssd, kName, 5000, kHwaddr, 6), -3);
    dnssd_unregister_raop(dnssd);
    dnssd_unregister_airplay(dnssd);
    dnssd_destroy(dnssd);
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Registers both services with a private avahi-daemon (in a network namespace of its own) and reads
// them back with avahi-browse.
TEST(DnssdSystem, ServicesAppearInAvahiAndDisappearAfterUnregistering)
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    AvahiEnv env;
    AvahiEnv::Outcome started = env.start();
    if (started.status == AvahiEnv::Status::unavailable)
        GTEST_SKIP() << "no private avahi-daemon on this machine: " << started.reason;
    ASSERT_EQ(started.status, AvahiEnv::Status::ready) << started.reason;

    dnssd_t *dnssd = dnssd_init(nullptr);
    ASSERT_NE(dnssd, nullptr);
    ASSERT_EQ(dnssd_register_raop(dnssd, kName, 5000, kHwaddr, 6, 1), 1) << env.daemon_log();
    ASSERT_EQ(dnssd_register_airplay(dnssd, kName, 7000, kHwaddr, 6), 0) << env.daemon_log();

    const std::string raop_name = "001122AABBCC@Living Room";
    BrowsedService raop, airplay;
    ASSERT_TRUE(env.wait_for("_raop._tcp", raop_name, true, 10, &raop)) << env.daemon_log();
    EXPECT_EQ(raop.port, 5000);
    EXPECT_EQ(sorted(raop.txt), sorted(raop_txt("true")));
    ASSERT_TRUE(env.wait_for("_airplay._tcp", kName, true, 10, &airplay)) << env.daemon_log();
    EXPECT_EQ(airplay.port, 7000);
    EXPECT_EQ(sorted(airplay.txt), sorted(kAirplayTxt));

    dnssd_unregister_raop(dnssd);
    EXPECT_TRUE(env.wait_for("_raop._tcp", raop_name, false, 10)) << "still announced after unregistering";
    EXPECT_TRUE(env.wait_for("_airplay._tcp", kName, true, 0)) << "the other service stays";
    dnssd_unregister_airplay(dnssd);
    EXPECT_TRUE(env.wait_for("_airplay._tcp", kName, false, 10)) << "still announced after unregistering";
    dnssd_destroy(dnssd);
}

} // namespace
