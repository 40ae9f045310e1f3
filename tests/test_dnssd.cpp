// SPDX-License-Identifier: MIT
#include "dnssd_operations.h"

#include "support/avahi_env.h"
#include "support/avahi_gtest.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ThreadSanitizer: libdbus, under the system's DNS-SD client, takes two locks of its own in either
// order on one thread (closing a connection, and reading from one); that order is the bus library's.
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so\n";
}

namespace
{

using raop_test::AvahiEnv;
using raop_test::BrowsedService;

const char test_hwaddr[] = "\x00\x11\x22\xAA\xBB\xCC";
const char test_name[] = "Living Room";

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

const std::vector<std::string> airplay_txt = {"deviceid=00:11:22:aa:bb:cc", "features=0x7",
                                              "model=AppleTV2,1"};

// RFC 8032's first public key, and its pairing identifier worked out apart from the library.
const unsigned char test_public_key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                           0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                           0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
const char test_pairing_id[] = "0e02a502-25b4-8aaa-98a0-470ed9bfc7dc";

// The AirPlay TXT record with AirPlay 2 announced for test_public_key.
std::vector<std::string> airplay2_txt(const std::string &flags, const std::string &model)
{
    return {"deviceid=00:11:22:aa:bb:cc",
            "features=0x3C0200,0x14000",
            "flags=" + flags,
            "model=" + model,
            "srcvers=366.0",
            std::string("pi=") + test_pairing_id,
            std::string("gid=") + test_pairing_id,
            "pk=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
}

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
    DNSServiceRegisterReply reply;
    void *context;
};

// A reply the stand-in daemon sends for an accepted registration.
struct Reply {
    DNSServiceErrorType error;
    std::string name; // empty: the name registered
};

// Stands in for the client's side of one accepted registration: a descriptor that is readable
// while replies wait.
struct Client {
    DNSServiceRef service;
    int fd;
    std::deque<Reply> replies;
};

// What the stand-in operations saw and what they answer. The watching announcer calls them from
// its thread, so the watching tests read and change it under `mutex`.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;         // a registration, deallocation or event was recorded
    std::vector<Registration> registrations; // accepted and refused alike
    std::vector<DNSServiceRef> deallocated;
    int txt_created = 0;
    int txt_released = 0;
    DNSServiceErrorType register_result = kDNSServiceErr_NoError;
    std::deque<DNSServiceErrorType> next_results; // taken before register_result, one per call
    std::vector<Client> clients;                  // of accepted registrations not deallocated
    char service_tokens[256] = {};                // their addresses serve as service references

    ~Recorder()
    {
        for (const Client &c : clients)
            close(c.fd);
    }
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
    r.reply = callBack;
    r.context = context;
    std::lock_guard<std::mutex> lock(recorder->mutex);
    DNSServiceErrorType result = recorder->register_result;
    if (!recorder->next_results.empty()) {
        result = recorder->next_results.front();
        recorder->next_results.pop_front();
    }
    if (result == kDNSServiceErr_NoError) {
        r.service = reinterpret_cast<DNSServiceRef>(
            &recorder->service_tokens[recorder->registrations.size() % sizeof recorder->service_tokens]);
        *sdRef = r.service;
        recorder->clients.push_back(Client{r.service, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), {}});
    }
    recorder->registrations.push_back(r);
    recorder->changed.notify_all();
    return result;
}

Client *find_client(DNSServiceRef sdRef)
{
    for (Client &c : recorder->clients)
        if (c.service == sdRef) return &c;
    return nullptr;
}

void DNSSD_API fake_deallocate(DNSServiceRef sdRef)
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->deallocated.push_back(sdRef);
    auto &clients = recorder->clients;
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->service != sdRef) continue;
        close(it->fd);
        clients.erase(it);
        break;
    }
    recorder->changed.notify_all();
}

int DNSSD_API fake_sock_fd(DNSServiceRef sdRef)
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    Client *c = find_client(sdRef);
    EXPECT_NE(c, nullptr) << "descriptor of a registration that is not held";
    return c ? c->fd : -1;
}

// Delivers one waiting reply to the registration's callback, as the client library does.
DNSServiceErrorType DNSSD_API fake_process(DNSServiceRef sdRef)
{
    DNSServiceRegisterReply callback = nullptr;
    void *context = nullptr;
    std::string name;
    Reply reply{};
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        Client *c = find_client(sdRef);
        if (!c || c->replies.empty()) {
            ADD_FAILURE() << "DNSServiceProcessResult without a waiting reply";
            return kDNSServiceErr_BadState;
        }
        reply = c->replies.front();
        c->replies.pop_front();
        uint64_t count;
        if (c->replies.empty() && read(c->fd, &count, sizeof count) != sizeof count) ADD_FAILURE();
        for (const Registration &r : recorder->registrations) {
            if (r.service != sdRef) continue; // the last one with this token is the live one
            callback = r.reply;
            context = r.context;
            name = r.name;
        }
    }
    if (!reply.name.empty()) name = reply.name;
    callback(sdRef, 0, reply.error, name.c_str(), "_raop._tcp.", "local.", context);
    return kDNSServiceErr_NoError;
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

const dnssd_operations_t stand_in = {fake_register,       fake_deallocate, fake_txt_create,
                                     fake_txt_set,        fake_txt_length, fake_txt_bytes,
                                     fake_txt_deallocate, fake_sock_fd,    fake_process};

class DnssdStandIn : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        recorder = &rec;
        int error = -1;
        dnssd = dnssd_init_with_operations(&stand_in, &error);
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
        ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, c.password), 1);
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

// "et" lists the encryption types the host chose; an invalid choice changes nothing.
TEST_F(DnssdStandIn, RaopTxtRecordAnnouncesTheChosenEncryption)
{
    const struct {
        int types;
        int result;
        const char *et; // in the next registration
    } cases[] = {
        {DNSSD_ENCRYPTION_NONE, 0, "et=0"},
        {DNSSD_ENCRYPTION_RSA, 0, "et=1"},
        {DNSSD_ENCRYPTION_NONE | DNSSD_ENCRYPTION_RSA, 0, "et=0,1"},
        {DNSSD_ENCRYPTION_NONE, 0, "et=0"},
        {0, -1, "et=0"},
        {4, -1, "et=0"},
        {-1, -1, "et=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.types);
        EXPECT_EQ(dnssd_set_raop_encryption(dnssd, c.types), c.result);
        rec.registrations.clear();
        ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
        std::vector<std::string> expected = raop_txt("false");
        expected[3] = c.et;
        EXPECT_EQ(rec.registrations.at(0).txt, txt_wire(expected));
        dnssd_unregister_raop(dnssd);
    }
}

TEST_F(DnssdStandIn, AirplayServiceCarriesNamePortAndTxtRecord)
{
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 7000, test_hwaddr, 6), 0);
    ASSERT_EQ(rec.registrations.size(), 1u);
    const Registration &r = rec.registrations[0];
    EXPECT_EQ(r.name, test_name);
    EXPECT_EQ(r.type, "_airplay._tcp");
    EXPECT_EQ(r.port[0], 0x1B);
    EXPECT_EQ(r.port[1], 0x58);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.interface_index, 0u);
    EXPECT_TRUE(r.domain_null && r.host_null && r.callback_null && r.context_null);
    EXPECT_EQ(r.txt, txt_wire(airplay_txt));
}

// AirPlay 2 is in the AirPlay record only while the host asks for it, with the password flag of
// the last RAOP registration; the RAOP record never changes.
TEST_F(DnssdStandIn, AirplayTxtRecordAnnouncesAirPlay2OnlyWhenAsked)
{
    const struct {
        const char *what;
        bool set;                 // call dnssd_set_airplay2 first
        const unsigned char *key; // for it; null turns AirPlay 2 off
        const char *model;        // for it
        int raop_password;        // registered first; -1: no RAOP registration
        std::vector<std::string> expected;
    } cases[] = {
        {"off by default", false, nullptr, nullptr, 0, airplay_txt},
        {"default model", true, test_public_key, nullptr, -1, airplay2_txt("0x4", "AppleTV2,1")},
        {"host's model", true, test_public_key, "Speaker1,1", 0, airplay2_txt("0x4", "Speaker1,1")},
        {"password", false, nullptr, nullptr, 1, airplay2_txt("0x84", "Speaker1,1")},
        {"password kept", false, nullptr, nullptr, -1, airplay2_txt("0x84", "Speaker1,1")},
        {"no password again", false, nullptr, nullptr, 0, airplay2_txt("0x4", "Speaker1,1")},
        {"off again", true, nullptr, "ignored", 1, airplay_txt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rec.registrations.clear();
        if (c.set) {
            EXPECT_EQ(dnssd_set_airplay2(dnssd, c.key, 32, c.model), 0);
        }
        if (c.raop_password >= 0) {
            ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, c.raop_password), 1);
            EXPECT_EQ(rec.registrations.back().txt, txt_wire(raop_txt(c.raop_password ? "true" : "false")));
            dnssd_unregister_raop(dnssd);
        }
        ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 7000, test_hwaddr, 6), 0);
        EXPECT_EQ(rec.registrations.back().type, "_airplay._tcp");
        EXPECT_EQ(rec.registrations.back().txt, txt_wire(c.expected));
        dnssd_unregister_airplay(dnssd);
    }
}

// A refused dnssd_set_airplay2 leaves the record as it was.
TEST_F(DnssdStandIn, Airplay2KeyAndModelAreChecked)
{
    const std::string longest(249, 'm');
    ASSERT_EQ(dnssd_set_airplay2(dnssd, test_public_key, 32, longest.c_str()), 0);
    const struct {
        int key_len;
        std::string model;
    } refused[] = {{31, "M1,1"}, {33, "M1,1"}, {0, "M1,1"}, {-32, "M1,1"}, {32, ""}, {32, longest + "m"}};
    for (const auto &c : refused) {
        SCOPED_TRACE(testing::Message() << "key " << c.key_len << ", model of " << c.model.size());
        EXPECT_EQ(dnssd_set_airplay2(dnssd, test_public_key, c.key_len, c.model.c_str()), -1);
        rec.registrations.clear();
        ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 7000, test_hwaddr, 6), 0);
        EXPECT_EQ(rec.registrations.back().txt, txt_wire(airplay2_txt("0x4", longest)));
        dnssd_unregister_airplay(dnssd);
    }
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
        // A service name is one DNS label of at most 63 bytes, "<HWADDR>@" included.
        {true, 6, 50, 1, "001122334455@"}, // 12 + "@" + 50 = 63
        {true, 6, 51, -2, nullptr},
        {true, 6, 242, -2, nullptr},
        {true, 6, 243, -2, nullptr},
        {true, 7, 3, 1, "00112233445566@"}, // 14 digits for 7 bytes
        {true, 0, 3, 1, "@"},
        {true, 31, 0, 1, "0011223344556600"}, // 62 digits and "@": 63 characters
        {true, 31, 1, -2, nullptr},
        {true, 127, 0, -2, nullptr}, // 254 digits and "@"
        {true, 128, 0, -1, nullptr},
        {true, -1, 3, -1, nullptr},
        {false, 6, 3, 0, "xxx"},
        {false, 6, 63, 0, "xxx"},
        {false, 6, 64, -2, nullptr},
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
            // The AirPlay checks come before the TXT record is made.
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

    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), 0);
    const DNSServiceRef raop = rec.registrations[0].service;
    const DNSServiceRef airplay = rec.registrations[1].service;

    dnssd_unregister_raop(dnssd);
    dnssd_unregister_raop(dnssd);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{raop});
    dnssd_unregister_airplay(dnssd);
    dnssd_unregister_airplay(dnssd);
    EXPECT_EQ(rec.deallocated, (std::vector<DNSServiceRef>{raop, airplay}));

    // Destroying the object leaves a held registration alone.
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    dnssd_destroy(dnssd);
    dnssd = nullptr;
    EXPECT_EQ(rec.deallocated.size(), 2u);
    dnssd_destroy(nullptr);
}

TEST_F(DnssdStandIn, RefusedRegistrationIsReportedAndKeepsTheHeldOne)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    const DNSServiceRef held = rec.registrations[0].service;

    rec.register_result = kDNSServiceErr_Unknown;
    EXPECT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 1), -3);
    EXPECT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), -3);
    EXPECT_EQ(rec.registrations.size(), 3u);
    EXPECT_EQ(rec.txt_created, rec.txt_released);

    dnssd_unregister_airplay(dnssd);
    EXPECT_TRUE(rec.deallocated.empty()) << "a refused registration holds no reference";
    dnssd_unregister_raop(dnssd);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{held});
}

// ---- A watching announcer, against the stand-in ----

struct SeenEvent {
    int service;
    int event;
    std::string name;
    bool operator==(const SeenEvent &o) const
    {
        return service == o.service && event == o.event && name == o.name;
    }
};

std::ostream &operator<<(std::ostream &os, const SeenEvent &e)
{
    return os << "{service " << e.service << ", event " << e.event << ", \"" << e.name << "\"}";
}

const std::string test_raop_name = "001122AABBCC@Living Room";

class DnssdWatching : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        recorder = &rec;
        int error = -1;
        // Retries after 2 ms, doubling up to 8 ms: the tests count retries, they do not time them.
        dnssd = dnssd_init_watching_with_operations(&stand_in, on_event, this, 2, 8, &error);
        ASSERT_NE(dnssd, nullptr);
        EXPECT_EQ(error, 0);
    }
    void TearDown() override
    {
        if (dnssd) {
            dnssd_unregister_raop(dnssd);
            dnssd_unregister_airplay(dnssd);
            dnssd_destroy(dnssd);
        }
        EXPECT_EQ(rec.txt_created, rec.txt_released) << "every TXT record is released";
        EXPECT_TRUE(rec.clients.empty()) << "every accepted registration is deallocated";
        recorder = nullptr;
    }

    static void on_event(void *cls, int service, int event, const char *name)
    {
        auto *self = static_cast<DnssdWatching *>(cls);
        std::lock_guard<std::mutex> lock(self->rec.mutex);
        self->events.push_back(SeenEvent{service, event, name});
        self->rec.changed.notify_all();
    }

    // Waits until `done()` holds, looked at under the recorder's lock whenever something was
    // recorded; false if it still does not after 10 s.
    template <class Done> bool eventually(Done done)
    {
        std::unique_lock<std::mutex> lock(rec.mutex);
        return rec.changed.wait_for(lock, std::chrono::seconds(10), done);
    }

    // The registration of `name` that is held now, or null. Under the recorder's lock.
    Client *live(const std::string &name)
    {
        for (auto r = rec.registrations.rbegin(); r != rec.registrations.rend(); ++r) {
            if (r->name != name) continue;
            if (Client *c = find_client(r->service)) return c;
        }
        return nullptr;
    }

    // Sends a reply to the held registration of `name` once there is one; the reply names the
    // service `as` (empty: the name registered).
    void reply(const std::string &name, DNSServiceErrorType error, const std::string &as = "")
    {
        ASSERT_TRUE(eventually([&] { return live(name) != nullptr; })) << "no registration of " << name;
        std::lock_guard<std::mutex> lock(rec.mutex);
        Client *c = live(name);
        c->replies.push_back(Reply{error, as});
        const uint64_t one = 1;
        ASSERT_EQ(write(c->fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

    size_t attempts(const std::string &name)
    {
        return static_cast<size_t>(std::count_if(rec.registrations.begin(), rec.registrations.end(),
                                                 [&](const Registration &r) { return r.name == name; }));
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.registrations.clear();
        rec.deallocated.clear();
        rec.next_results.clear();
        rec.register_result = kDNSServiceErr_NoError;
        events.clear();
    }

    Recorder rec;
    dnssd_t *dnssd = nullptr;
    std::vector<SeenEvent> events;
};

TEST_F(DnssdWatching, AnnouncedOnceTheDaemonConfirms)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 1), 1);
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 7000, test_hwaddr, 6), 0);
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        ASSERT_EQ(rec.registrations.size(), 2u);
        EXPECT_EQ(rec.registrations[0].txt, txt_wire(raop_txt("true")));
        EXPECT_EQ(rec.registrations[1].txt, txt_wire(airplay_txt));
        EXPECT_EQ(rec.registrations[1].port[1], 0x58);
        EXPECT_FALSE(rec.registrations[0].callback_null) << "a watching announcer reads the replies";
        EXPECT_TRUE(events.empty()) << "nothing is announced before the daemon says so";
    }
    // One reply at a time: two replies that come at once may be taken up in either order, as the
    // watcher looks at one registration's descriptor after the other.
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0], (SeenEvent{DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, test_raop_name}));
    reply(test_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1], (SeenEvent{DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_ANNOUNCED, test_name}));
}

// A name the daemon reports taken at once goes on as the next free "<name> (N)", shortened where
// the number would not fit the 63-byte label.
TEST_F(DnssdWatching, TakenNameGoesOnAsTheNextNumber)
{
    const std::string x45(45, 'x');
    const struct {
        bool raop;
        std::string name;
        int taken;              // how many names the daemon reports taken before one is free
        std::string registered; // the service name registered last
    } cases[] = {
        {true, "Kitchen", 1, "001122AABBCC@Kitchen (2)"},
        {true, "Kitchen", 3, "001122AABBCC@Kitchen (4)"},
        {true, "Kitchen (2)", 1, "001122AABBCC@Kitchen (3)"},
        {true, "Kitchen (9)", 1, "001122AABBCC@Kitchen (10)"},
        {true, "Kitchen (1)", 1, "001122AABBCC@Kitchen (1) (2)"}, // numbering starts at 2
        {true, "Kitchen (02)", 1, "001122AABBCC@Kitchen (02) (2)"},
        {true, "Kitchen ()", 1, "001122AABBCC@Kitchen () (2)"},
        {true, std::string(50, 'x'), 1, "001122AABBCC@" + std::string(46, 'x') + " (2)"},
        {true, std::string(50, 'x'), 9, "001122AABBCC@" + std::string(45, 'x') + " (10)"},
        {true, x45 + "\xC3\xA9yyy", 1, "001122AABBCC@" + x45 + " (2)"}, // é is not cut in two
        {true, x45 + " yyyy", 1, "001122AABBCC@" + x45 + " (2)"},       // no blank before the number
        {false, "Kitchen", 1, "Kitchen (2)"},
        {false, std::string(63, 'x'), 1, std::string(59, 'x') + " (2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " taken " + std::to_string(c.taken));
        reset();
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.next_results.assign(static_cast<size_t>(c.taken), kDNSServiceErr_NameConflict);
        }
        int result = c.raop ? dnssd_register_raop(dnssd, c.name.c_str(), 5000, test_hwaddr, 6, 0)
                            : dnssd_register_airplay(dnssd, c.name.c_str(), 5000, test_hwaddr, 6);
        ASSERT_EQ(result, c.raop ? 1 : 0);
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            ASSERT_EQ(rec.registrations.size(), static_cast<size_t>(c.taken) + 1);
            EXPECT_EQ(rec.registrations.front().name, (c.raop ? "001122AABBCC@" : "") + c.name);
            EXPECT_EQ(rec.registrations.back().name, c.registered);
            EXPECT_LE(rec.registrations.back().name.size(), 63u);
        }
        reply(c.registered, kDNSServiceErr_NoError);
        ASSERT_TRUE(eventually([&] { return !events.empty(); }));
        EXPECT_EQ(events, (std::vector<SeenEvent>{{c.raop ? DNSSD_SERVICE_RAOP : DNSSD_SERVICE_AIRPLAY,
                                                   DNSSD_EVENT_RENAMED, c.registered}}));
        c.raop ? dnssd_unregister_raop(dnssd) : dnssd_unregister_airplay(dnssd);
    }
}

// The daemon may find the name taken after it took the registration (another host probing the
// same name): the registration is withdrawn and made again under the next name.
TEST_F(DnssdWatching, NameTakenLaterIsRenamed)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    reply(test_raop_name, kDNSServiceErr_NameConflict);
    reply(test_raop_name + " (2)", kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return !events.empty(); }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(events,
              (std::vector<SeenEvent>{{DNSSD_SERVICE_RAOP, DNSSD_EVENT_RENAMED, test_raop_name + " (2)"}}));
    ASSERT_EQ(rec.registrations.size(), 2u);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{rec.registrations[0].service});
}

// The daemon may also take the registration under a name of its own making when another host holds
// the name ("<name> #2"): the announcer goes on with "<name> (2)" instead. Any other name the daemon
// gives is reported as it stands.
TEST_F(DnssdWatching, NameTheDaemonRenamedGoesOnAsTheNextNumber)
{
    const struct {
        std::string daemon_name; // in the daemon's reply to the first registration
        std::string announced;   // the name of the RENAMED event
        size_t registrations;    // made in all
    } cases[] = {
        {test_raop_name + " #2", test_raop_name + " (2)", 2},
        {test_raop_name + " #17", test_raop_name + " (2)", 2},
        {test_raop_name + " #", test_raop_name + " #", 1},
        {test_raop_name + " #2a", test_raop_name + " #2a", 1},
        {"001122AABBCC@Elsewhere", "001122AABBCC@Elsewhere", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.daemon_name);
        reset();
        ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
        reply(test_raop_name, kDNSServiceErr_NoError, c.daemon_name);
        if (c.registrations == 2) reply(c.announced, kDNSServiceErr_NoError);
        ASSERT_TRUE(eventually([&] { return !events.empty(); }));
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_EQ(events, (std::vector<SeenEvent>{{DNSSD_SERVICE_RAOP, DNSSD_EVENT_RENAMED, c.announced}}));
        EXPECT_EQ(rec.registrations.size(), c.registrations);
        rec.mutex.unlock();
        dnssd_unregister_raop(dnssd);
        rec.mutex.lock();
    }
}

TEST_F(DnssdWatching, HeldWhileNoDaemonAnswersAndAnnouncedWhenOneDoes)
{
    rec.register_result = kDNSServiceErr_Unknown;
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1) << "held, not refused";
    ASSERT_TRUE(eventually([&] { return attempts(test_raop_name) >= 4; })) << "retried";
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_EQ(events,
                  (std::vector<SeenEvent>{{DNSSD_SERVICE_RAOP, DNSSD_EVENT_NO_DAEMON, test_raop_name}}))
            << "the absence is reported once, however many retries";
        rec.register_result = kDNSServiceErr_NoError;
    }
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1], (SeenEvent{DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, test_raop_name}));
}

TEST_F(DnssdWatching, RegisteredAgainAfterTheDaemonWentAway)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.next_results = {kDNSServiceErr_Unknown, kDNSServiceErr_Unknown}; // back on the third retry
    }
    const DNSServiceRef first = rec.registrations[0].service;
    reply(test_raop_name, kDNSServiceErr_Unknown); // what the client reports when the daemon goes
    ASSERT_TRUE(eventually([&] { return rec.registrations.size() == 4 && live(test_raop_name); }));
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 3; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(events, (std::vector<SeenEvent>{{DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, test_raop_name},
                                              {DNSSD_SERVICE_RAOP, DNSSD_EVENT_NO_DAEMON, test_raop_name},
                                              {DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, test_raop_name}}));
    ASSERT_FALSE(rec.deallocated.empty());
    EXPECT_EQ(rec.deallocated[0], first) << "the lost registration is released";
}

TEST_F(DnssdWatching, RefusalsAreReportedAndNotRetried)
{
    // Refused at once: reported by the result, nothing held, no event.
    rec.register_result = kDNSServiceErr_BadParam;
    EXPECT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), -3);
    EXPECT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), -3);
    // A name taken however far the number goes is given up, not tried for ever.
    rec.register_result = kDNSServiceErr_NameConflict;
    EXPECT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), -3);
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_LT(rec.registrations.size(), 1000u);
        EXPECT_TRUE(rec.clients.empty());
    }
    // Refused on a retry: reported by an event, and then dropped.
    reset();
    rec.register_result = kDNSServiceErr_Unknown;
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.register_result = kDNSServiceErr_BadParam;
    }
    ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(events, (std::vector<SeenEvent>{{DNSSD_SERVICE_RAOP, DNSSD_EVENT_NO_DAEMON, test_raop_name},
                                              {DNSSD_SERVICE_RAOP, DNSSD_EVENT_REFUSED, test_raop_name}}));
    const size_t tried = rec.registrations.size();
    // The AirPlay service, also waiting for the daemon, is retried meanwhile; the RAOP one is not.
    rec.register_result = kDNSServiceErr_Unknown;
    rec.mutex.unlock();
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), 0);
    ASSERT_TRUE(eventually([&] { return attempts(test_name) >= 6; }));
    EXPECT_EQ(attempts(test_raop_name), tried);
    rec.mutex.lock();
}

TEST_F(DnssdWatching, NothingHappensToAServiceAfterItsUnregistering)
{
    rec.register_result = kDNSServiceErr_Unknown;
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    ASSERT_TRUE(eventually([&] { return attempts(test_raop_name) >= 2; }));
    dnssd_unregister_raop(dnssd);
    size_t tried;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        tried = attempts(test_raop_name);
        events.clear();
    }
    // Six AirPlay attempts take longer than the longest retry interval (2 + 4 + 8 + 8 + 8 ms).
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), 0);
    ASSERT_TRUE(eventually([&] { return attempts(test_name) >= 6; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(attempts(test_raop_name), tried) << "retried after unregistering";
    EXPECT_EQ(events, (std::vector<SeenEvent>{{DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_NO_DAEMON, test_name}}));
}

TEST_F(DnssdWatching, RegisteringAgainWithdrawsTheHeldRegistration)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    ASSERT_EQ(dnssd_register_raop(dnssd, "Kitchen", 5000, test_hwaddr, 6, 0), 1);
    std::lock_guard<std::mutex> lock(rec.mutex);
    ASSERT_EQ(rec.registrations.size(), 2u);
    EXPECT_EQ(rec.deallocated, std::vector<DNSServiceRef>{rec.registrations[0].service});
    EXPECT_EQ(rec.clients.size(), 1u);
}

// The callback may unregister its own service (here on the first event) without a deadlock.
TEST_F(DnssdWatching, CallbackMayUnregister)
{
    struct Host {
        dnssd_t *dnssd;
        std::atomic<int> calls{0};
    } host{dnssd};
    dnssd_destroy(dnssd);
    dnssd = dnssd_init_watching_with_operations(
        &stand_in,
        [](void *cls, int, int, const char *) {
            auto *h = static_cast<Host *>(cls);
            dnssd_unregister_raop(h->dnssd);
            h->calls++;
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->changed.notify_all();
        },
        &host, 2, 8, nullptr);
    ASSERT_NE(dnssd, nullptr);
    host.dnssd = dnssd;
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return host.calls == 1 && rec.clients.empty(); }));
}

// Destroying a watching announcer withdraws what it holds: a registration the daemon announced
// and one it has not answered yet.
TEST_F(DnssdWatching, DestroyWithdrawsEveryRegistration)
{
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), 1);
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), 0);
    reply(test_raop_name, kDNSServiceErr_NoError);
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    std::vector<DNSServiceRef> held;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        for (const Client &c : rec.clients)
            held.push_back(c.service);
        ASSERT_EQ(held.size(), 2u);
        EXPECT_TRUE(rec.deallocated.empty());
    }
    dnssd_destroy(dnssd);
    dnssd = nullptr;
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_TRUE(rec.clients.empty()) << "a registration outlived its announcer";
    EXPECT_EQ(rec.deallocated, held);
}

TEST(DnssdContract, NullArgumentsAreContractViolations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dnssd_t *dnssd = dnssd_init(nullptr);
    ASSERT_NE(dnssd, nullptr);
    EXPECT_DEATH(dnssd_register_raop(nullptr, test_name, 5000, test_hwaddr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_register_raop(dnssd, nullptr, 5000, test_hwaddr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: name");
    EXPECT_DEATH(dnssd_register_raop(dnssd, test_name, 5000, nullptr, 6, 0),
                 "dnssd:[0-9]+: assertion failed: hwaddr");
    EXPECT_DEATH(dnssd_register_airplay(nullptr, test_name, 5000, test_hwaddr, 6),
                 "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_register_airplay(dnssd, nullptr, 5000, test_hwaddr, 6),
                 "dnssd:[0-9]+: assertion failed: name");
    EXPECT_DEATH(dnssd_register_airplay(dnssd, test_name, 5000, nullptr, 6),
                 "dnssd:[0-9]+: assertion failed: hwaddr");
    EXPECT_DEATH(dnssd_unregister_raop(nullptr), "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_set_raop_encryption(nullptr, DNSSD_ENCRYPTION_NONE),
                 "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_unregister_airplay(nullptr), "dnssd:[0-9]+: assertion failed: dnssd");
    EXPECT_DEATH(dnssd_set_airplay2(nullptr, test_public_key, 32, nullptr),
                 "dnssd:[0-9]+: assertion failed: dnssd");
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
    EXPECT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 0), -3);
    EXPECT_EQ(dnssd_register_airplay(dnssd, test_name, 5000, test_hwaddr, 6), -3);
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
    ASSERT_EQ(dnssd_register_raop(dnssd, test_name, 5000, test_hwaddr, 6, 1), 1) << env.daemon_log();
    ASSERT_EQ(dnssd_register_airplay(dnssd, test_name, 7000, test_hwaddr, 6), 0) << env.daemon_log();

    const std::string raop_name = "001122AABBCC@Living Room";
    BrowsedService raop, airplay;
    ASSERT_TRUE(env.wait_for("_raop._tcp", raop_name, true, 10, &raop)) << env.daemon_log();
    EXPECT_EQ(raop.port, 5000);
    EXPECT_EQ(sorted(raop.txt), sorted(raop_txt("true")));
    ASSERT_TRUE(env.wait_for("_airplay._tcp", test_name, true, 10, &airplay)) << env.daemon_log();
    EXPECT_EQ(airplay.port, 7000);
    EXPECT_EQ(sorted(airplay.txt), sorted(airplay_txt));

    dnssd_unregister_raop(dnssd);
    EXPECT_TRUE(env.wait_for("_raop._tcp", raop_name, false, 10)) << "still announced after unregistering";
    EXPECT_TRUE(env.wait_for("_airplay._tcp", test_name, true, 0)) << "the other service stays";
    dnssd_unregister_airplay(dnssd);
    EXPECT_TRUE(env.wait_for("_airplay._tcp", test_name, false, 10)) << "still announced after unregistering";
    dnssd_destroy(dnssd);
}

// ---- A watching announcer against the real daemon ----

// The events of a watching announcer, as a host would collect them.
class EventSink
{
  public:
    static void on_event(void *cls, int service, int event, const char *name)
    {
        auto *self = static_cast<EventSink *>(cls);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(SeenEvent{service, event, name});
        self->changed_.notify_all();
    }
    // Waits (at most `seconds`) until `event` has been seen `count` times in all.
    bool wait(const SeenEvent &event, size_t count, double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
        });
    }
    // Both services' events: each seen `count` times.
    bool wait_both(const SeenEvent &raop, const SeenEvent &airplay, size_t count, double seconds)
    {
        return wait(raop, count, seconds) && wait(airplay, count, seconds);
    }
    std::vector<SeenEvent> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenEvent> events_;
};

std::string describe(const std::vector<SeenEvent> &events)
{
    std::ostringstream os;
    for (const SeenEvent &e : events)
        os << e << "\n";
    return os.str();
}

const SeenEvent raop_announced{DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, test_raop_name};
const SeenEvent airplay_announced{DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_ANNOUNCED, test_name};
const SeenEvent raop_no_daemon{DNSSD_SERVICE_RAOP, DNSSD_EVENT_NO_DAEMON, test_raop_name};
const SeenEvent airplay_no_daemon{DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_NO_DAEMON, test_name};

// A private avahi-daemon for each test; the test is skipped where the machine cannot run one.
class DnssdDaemon : public ::testing::Test
{
  protected:
    void SetUp() override { setenv("AVAHI_COMPAT_NOWARN", "1", 1); }

    // Starts the bus and, with `daemon`, avahi-daemon; false when the test cannot go on.
    bool start(bool daemon) { return raop_test::start_avahi_or_skip(env, daemon); }

    // A watching announcer of both services, named test_name, with RTSP port `port`.
    dnssd_t *announce(EventSink &sink, unsigned short port)
    {
        dnssd_t *dnssd = dnssd_init_watching(EventSink::on_event, &sink, nullptr);
        EXPECT_NE(dnssd, nullptr);
        if (!dnssd) return nullptr;
        EXPECT_EQ(dnssd_register_raop(dnssd, test_name, port, test_hwaddr, 6, 0), 1);
        EXPECT_EQ(dnssd_register_airplay(dnssd, test_name, port, test_hwaddr, 6), 0);
        return dnssd;
    }

    // announce(), then waits until the daemon has announced both services and the RAOP one is seen
    // on the network; null (the failure noted, the announcer withdrawn) when they are not.
    dnssd_t *announce_and_wait(EventSink &sink, unsigned short port)
    {
        dnssd_t *dnssd = announce(sink, port);
        if (!dnssd) return nullptr;
        const bool up = sink.wait_both(raop_announced, airplay_announced, 1, 10) &&
                        env.wait_for("_raop._tcp", test_raop_name, true, 10);
        EXPECT_TRUE(up) << describe(sink.events()) << env.daemon_log();
        if (up) return dnssd;
        withdraw(dnssd);
        return nullptr;
    }

    // Starts avahi-daemon on the running bus (again, after stop_daemon).
    void start_daemon()
    {
        AvahiEnv::Outcome started = env.start_daemon();
        ASSERT_EQ(started.status, AvahiEnv::Status::ready) << started.reason;
    }

    static void withdraw(dnssd_t *dnssd)
    {
        dnssd_unregister_raop(dnssd);
        dnssd_unregister_airplay(dnssd);
        dnssd_destroy(dnssd);
    }

    AvahiEnv env;
};

TEST_F(DnssdDaemon, AnnouncementComesBackAfterTheDaemonRestarts)
{
    if (!start(true)) return;
    EventSink sink;
    dnssd_t *dnssd = announce_and_wait(sink, 5000);
    ASSERT_NE(dnssd, nullptr);

    env.stop_daemon();
    EXPECT_TRUE(sink.wait_both(raop_no_daemon, airplay_no_daemon, 1, 10)) << describe(sink.events());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(sink.wait_both(raop_announced, airplay_announced, 2, 15))
        << describe(sink.events()) << env.daemon_log();
    BrowsedService raop;
    EXPECT_TRUE(env.wait_for("_raop._tcp", test_raop_name, true, 10, &raop)) << env.daemon_log();
    EXPECT_EQ(raop.port, 5000);
    EXPECT_EQ(sorted(raop.txt), sorted(raop_txt("false")));
    EXPECT_TRUE(env.wait_for("_airplay._tcp", test_name, true, 10)) << env.daemon_log();
    EXPECT_EQ(sink.events().size(), 6u) << "each change once:\n" << describe(sink.events());
    withdraw(dnssd);
}

TEST_F(DnssdDaemon, AnnouncedWhenTheDaemonStartsAfterTheReceiver)
{
    if (!start(false)) return;
    EventSink sink;
    dnssd_t *dnssd = announce(sink, 5000);
    ASSERT_NE(dnssd, nullptr);
    EXPECT_TRUE(sink.wait_both(raop_no_daemon, airplay_no_daemon, 1, 10)) << describe(sink.events());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(sink.wait_both(raop_announced, airplay_announced, 1, 15))
        << describe(sink.events()) << env.daemon_log();
    EXPECT_TRUE(env.wait_for("_raop._tcp", test_raop_name, true, 10)) << env.daemon_log();
    EXPECT_TRUE(env.wait_for("_airplay._tcp", test_name, true, 10)) << env.daemon_log();
    withdraw(dnssd);
    EXPECT_TRUE(env.wait_for("_raop._tcp", test_raop_name, false, 10))
        << "still announced after unregistering";
}

// Two receivers of the same name (and hardware address) on one network: the second one is renamed.
TEST_F(DnssdDaemon, SecondReceiverOfTheSameNameIsRenamed)
{
    if (!start(true)) return;
    EventSink first_sink, second_sink;
    dnssd_t *first = announce(first_sink, 5000);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first_sink.wait_both(raop_announced, airplay_announced, 1, 10))
        << describe(first_sink.events()) << env.daemon_log();
    dnssd_t *second = announce(second_sink, 5001);
    ASSERT_NE(second, nullptr);
    const SeenEvent raop_renamed{DNSSD_SERVICE_RAOP, DNSSD_EVENT_RENAMED, test_raop_name + " (2)"};
    const SeenEvent airplay_renamed{DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_RENAMED,
                                    std::string(test_name) + " (2)"};
    EXPECT_TRUE(second_sink.wait_both(raop_renamed, airplay_renamed, 1, 10))
        << describe(second_sink.events()) << env.daemon_log();

    BrowsedService a, b, c;
    EXPECT_TRUE(env.wait_for("_raop._tcp", test_raop_name, true, 10, &a));
    EXPECT_TRUE(env.wait_for("_raop._tcp", raop_renamed.name, true, 10, &b));
    EXPECT_TRUE(env.wait_for("_airplay._tcp", airplay_renamed.name, true, 10, &c));
    EXPECT_EQ(a.port, 5000);
    EXPECT_EQ(b.port, 5001);
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(first_sink.events().size(), 2u) << "the first one keeps its name:\n"
                                              << describe(first_sink.events());

    // A plain announcer is told that the name is taken.
    dnssd_t *plain = dnssd_init(nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dnssd_register_raop(plain, test_name, 5002, test_hwaddr, 6, 0), -3);
    dnssd_destroy(plain);
    withdraw(second);
    withdraw(first);
}

// The longest name the label allows is one the daemon takes; one byte more is refused up front.
TEST_F(DnssdDaemon, LongestNameIsAnnounced)
{
    if (!start(true)) return;
    dnssd_t *dnssd = dnssd_init(nullptr);
    ASSERT_NE(dnssd, nullptr);
    const std::string longest(50, 'n'), too_long(51, 'n');
    EXPECT_EQ(dnssd_register_raop(dnssd, too_long.c_str(), 5000, test_hwaddr, 6, 0), -2);
    EXPECT_EQ(dnssd_register_airplay(dnssd, (too_long + std::string(13, 'n')).c_str(), 5000, test_hwaddr, 6),
              -2);
    ASSERT_EQ(dnssd_register_raop(dnssd, longest.c_str(), 5000, test_hwaddr, 6, 0), 1) << env.daemon_log();
    ASSERT_EQ(dnssd_register_airplay(dnssd, (longest + std::string(13, 'n')).c_str(), 5000, test_hwaddr, 6),
              0);
    EXPECT_TRUE(env.wait_for("_raop._tcp", "001122AABBCC@" + longest, true, 10)) << env.daemon_log();
    EXPECT_TRUE(env.wait_for("_airplay._tcp", std::string(63, 'n'), true, 10)) << env.daemon_log();
    dnssd_unregister_raop(dnssd);
    dnssd_unregister_airplay(dnssd);
    dnssd_destroy(dnssd);
}

// A watching announcer destroyed without unregistering first takes its services off the network.
TEST_F(DnssdDaemon, DestroyedWatchingAnnouncerIsNoLongerAnnounced)
{
    if (!start(true)) return;
    EventSink sink;
    dnssd_t *dnssd = announce_and_wait(sink, 5000);
    ASSERT_NE(dnssd, nullptr);
    ASSERT_TRUE(env.wait_for("_airplay._tcp", test_name, true, 10)) << env.daemon_log();
    dnssd_destroy(dnssd);
    EXPECT_TRUE(env.wait_for("_raop._tcp", test_raop_name, false, 10)) << "still announced after destroy";
    EXPECT_TRUE(env.wait_for("_airplay._tcp", test_name, false, 10)) << "still announced after destroy";
    EXPECT_EQ(sink.events().size(), 2u) << describe(sink.events());
}

} // namespace
