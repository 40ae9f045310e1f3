// SPDX-License-Identifier: MIT
// dnssd: builds the names and TXT records of the receiver's two DNS-SD services and registers them
// through the DNS-SD client operations bound when the object is created. A plain announcer
// (dnssd_init) registers once, from the host's thread. A watching one (dnssd_init_watching) also
// runs a thread that reads the daemon's replies, registers a service again after the daemon went
// away or was not there yet, registers under the next name when the name is taken, and hands the
// host one event per change. Its state is guarded by one mutex; the host's callback runs on the
// thread without that mutex held.
#include "dnssd_operations.h"

#include "contract.h"
#include "identity.h"
#include "utils.h"
#include "worker_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace
{

using steady = std::chrono::steady_clock;

constexpr int raop_name_size = 256;         // hex address, "@", the host's name, NUL
constexpr int device_id_size = 18;          // six colon-joined pairs and the NUL
constexpr int features_size = 24;           // "0x" and 8 digits, twice, a comma and the NUL
constexpr int error_no_memory = 2;          // stored through dnssd_init's error argument
constexpr int error_no_thread = 3;          // stored through dnssd_init_watching's error argument
constexpr int name_too_long = -2;           // the service name is longer than one DNS label
constexpr int register_refused = -3;        // DNSServiceRegister reported a failure
constexpr int default_retry_first_ms = 500; // while no daemon answers: first retry, then doubling
constexpr int default_retry_max_ms = 4000;  // up to this interval
constexpr int max_renames = 100;            // "<name> (2)" ... before the registration is given up

struct txt_entry {
    const char *key;
    const char *value; // null: chosen per registration (pw, et)
};

// The RAOP TXT record, in the order senders expect it.
constexpr txt_entry raop_txt[] = {
    {"txtvers", "1"},  {"ch", "2"},     {"cn", "0,1"},    {"et", nullptr}, {"sv", "false"},
    {"da", "true"},    {"sr", "44100"}, {"ss", "16"},     {"pw", nullptr}, {"vn", "3"},
    {"tp", "TCP,UDP"}, {"md", "0,1,2"}, {"vs", "130.14"}, {"sm", "false"}, {"ek", "1"},
};

constexpr char airplay_model[] = "AppleTV2,1";

// The AirPlay TXT record's features with AirPlay 2 announced (dnssd_set_airplay2), by the bit
// numbers of the public write-ups: 9 audio, 18 to 21 the audio formats, 46 HomeKit pairing, 48
// transient pairing. Left out: 40 (buffered audio) and 41 (PTP timing), which make Apple's senders
// stream buffered and keep time over PTP, neither of which this receiver serves; 38, whose meaning
// the write-ups disagree on; and the video, photo and FairPlay bits 0 to 2 of the record without
// AirPlay 2. Senders read the two 32-bit halves as "low,high".
constexpr uint64_t airplay2_features =
    1ull << 9 | 1ull << 18 | 1ull << 19 | 1ull << 20 | 1ull << 21 | 1ull << 46 | 1ull << 48;
// Its status flags: bit 2 (audio cable attached), bit 7 (password required) with a password; never
// bit 3 (PIN required) or 9 (one-time pairing required), so senders take transient pairing.
constexpr unsigned airplay2_flags = 0x4;
constexpr unsigned airplay2_password_flag = 0x80;
constexpr char airplay2_source_version[] = "366.0";
// The longest model: a TXT entry holds 255 bytes, "model=" included.
constexpr size_t airplay2_model_max = 255 - sizeof "model=" + 1;

const dnssd_operations_t platform_operations = {
    DNSServiceRegister,  DNSServiceRefDeallocate, TXTRecordCreate,
    TXTRecordSetValue,   TXTRecordGetLength,      TXTRecordGetBytesPtr,
    TXTRecordDeallocate, DNSServiceRefSockFD,     DNSServiceProcessResult,
};

// A TXT record whose storage the DNS-SD library supplies and grows; released when it goes out of
// scope, on every path.
class txt_record
{
  public:
    explicit txt_record(const dnssd_operations_t &ops) : ops_(ops)
    {
        ops_.TXTRecordCreate(&record_, 0, nullptr);
    }
    ~txt_record() { ops_.TXTRecordDeallocate(&record_); }
    txt_record(const txt_record &) = delete;
    txt_record &operator=(const txt_record &) = delete;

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

// One service as a watching announcer keeps it.
struct watched_service {
    int id = 0;                  // DNSSD_SERVICE_RAOP or DNSSD_SERVICE_AIRPLAY
    const char *type = nullptr;  // "_raop._tcp" or "_airplay._tcp"
    DNSServiceRef ref = nullptr; // the registration the daemon holds or is probing
    bool held = false;           // registered by the host and not unregistered since
    std::string prefix;          // "<HWADDR>@" or ""
    std::string asked;           // the name the host asked for
    std::string stem;            // `asked` without a trailing " (N)"
    unsigned first_number = 1;   // N of that trailing " (N)", else 1
    unsigned renames = 0;        // 0: `asked`; k: stem " (first_number + k)"
    std::string tried;           // the full name of the last registration made
    uint16_t port = 0;           // network byte order
    std::string txt;             // the TXT record in wire form
    bool absent = false;         // no daemon answered: NO_DAEMON reported, a retry is due
    int retry_ms = default_retry_first_ms;
    steady::time_point retry_at;
    // The reply that DNSServiceProcessResult delivered, taken up once that call has returned.
    bool replied = false;
    DNSServiceErrorType reply_error = kDNSServiceErr_NoError;
    std::string reply_name;
};

struct pending_event {
    int service;
    int event;
    std::string name;
};

} // namespace

struct dnssd_s {
    dnssd_operations_t ops;
    DNSServiceRef raop_service = nullptr; // a plain announcer's registrations
    DNSServiceRef airplay_service = nullptr;
    const char *encryption = "0,1"; // the RAOP TXT record's et: the encryption types announced
    bool password = false;          // the last RAOP registration announced a password
    // AirPlay 2 in the AirPlay TXT record (dnssd_set_airplay2): the public key in hex, its pairing
    // identifier and the model.
    bool airplay2 = false;
    char public_key_hex[2 * identity::public_key_bytes + 1] = {};
    pairing_id_text pairing_id{};
    char model[airplay2_model_max + 1] = {};

    // A watching announcer only.
    bool watching = false;
    dnssd_event_callback_t callback = nullptr;
    void *cls = nullptr;
    int retry_first_ms = default_retry_first_ms;
    int retry_max_ms = default_retry_max_ms;
    std::mutex mutex;                      // everything below but the thread and the pipe
    std::condition_variable changed;       // an event was delivered or a task done
    std::function<void()> *task = nullptr; // for the watcher to run, from the host's thread
    watched_service raop;
    watched_service airplay;
    std::deque<pending_event> events;
    bool delivering = false;
    std::thread::id watcher;
    int wake_read = -1;
    int wake_write = -1;
    worker_thread thread;
};

namespace
{

// Registers on all interfaces in the default domain under this host's name, with no reply callback.
// The reference goes to `slot` only on success, so a refused registration leaves the held one alone.
bool register_service(dnssd_t *dnssd, DNSServiceRef *slot, const char *name, const char *type,
                      unsigned short port, const txt_record &txt)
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

// ---- The watching announcer ----

void wake(dnssd_t *dnssd)
{
    const char byte = 0;
    ssize_t ignored = write(dnssd->wake_write, &byte, 1); // a full pipe already wakes the thread
    (void)ignored;
}

void queue_event(dnssd_t *dnssd, const watched_service &s, int event, const std::string &name)
{
    dnssd->events.push_back(pending_event{s.id, event, name});
}

void drop_events(dnssd_t *dnssd, const watched_service &s)
{
    auto &q = dnssd->events;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const pending_event &e) { return e.service == s.id; }),
            q.end());
}

// Splits a trailing " (N)" (N a number from 2 on) off the name, so that a taken "Kitchen (2)" goes
// on as "Kitchen (3)".
void split_number(watched_service &s)
{
    s.stem = s.asked;
    s.first_number = 1;
    const std::string &n = s.asked;
    if (n.size() < 4 || n.back() != ')') return;
    const size_t open = n.rfind(" (");
    if (open == std::string::npos || open + 3 > n.size() - 1) return;
    unsigned value = 0;
    for (size_t i = open + 2; i < n.size() - 1; ++i) {
        if (n[i] < '0' || n[i] > '9' || value > 100000) return;
        value = value * 10 + static_cast<unsigned>(n[i] - '0');
    }
    if (value < 2 || n[open + 2] == '0') return;
    s.stem = n.substr(0, open);
    s.first_number = value;
}

// The full service name of the current attempt: the name asked for, or the stem and " (N)", the
// stem shortened at a character boundary where the whole would not fit one label. Empty when even
// the number does not fit.
std::string attempt_name(const watched_service &s)
{
    if (s.renames == 0) return s.prefix + s.asked;
    const std::string number = " (" + std::to_string(s.first_number + s.renames) + ")";
    if (s.prefix.size() + number.size() > DNSSD_NAME_MAX) return "";
    size_t keep = std::min(DNSSD_NAME_MAX - s.prefix.size() - number.size(), s.stem.size());
    if (keep < s.stem.size()) {
        while (keep > 0 && (static_cast<unsigned char>(s.stem[keep]) & 0xC0) == 0x80)
            --keep; // do not cut a UTF-8 sequence
        while (keep > 0 && s.stem[keep - 1] == ' ')
            --keep;
    }
    return s.prefix + s.stem.substr(0, keep) + number;
}

void DNSSD_API on_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                        const char *, const char *, void *context)
{
    auto *s = static_cast<watched_service *>(context);
    s->replied = true;
    s->reply_error = error;
    s->reply_name = name ? name : s->tried;
}

void release(dnssd_t *dnssd, watched_service &s)
{
    if (!s.ref) return;
    dnssd->ops.DNSServiceRefDeallocate(s.ref);
    s.ref = nullptr;
}

void mark_absent(dnssd_t *dnssd, watched_service &s)
{
    if (!s.absent) {
        s.absent = true;
        s.retry_ms = dnssd->retry_first_ms;
        queue_event(dnssd, s, DNSSD_EVENT_NO_DAEMON, s.prefix + s.asked);
    } else {
        s.retry_ms = std::min(2 * s.retry_ms, dnssd->retry_max_ms);
    }
    s.retry_at = steady::now() + std::chrono::milliseconds(s.retry_ms);
}

enum class attempt_result { held, refused };

// Registers `s` under the current name, going on to the next name while the daemon says it is
// taken. With no daemon the registration stays held and a retry is scheduled.
attempt_result attempt(dnssd_t *dnssd, watched_service &s)
{
    for (; s.renames <= max_renames; ++s.renames) {
        s.tried = attempt_name(s);
        if (s.tried.empty()) break;
        DNSServiceRef ref = nullptr;
        DNSServiceErrorType result =
            dnssd->ops.DNSServiceRegister(&ref, 0, 0, s.tried.c_str(), s.type, nullptr, nullptr, s.port,
                                          static_cast<uint16_t>(s.txt.size()), s.txt.data(), on_reply, &s);
        if (result == kDNSServiceErr_NoError) {
            s.ref = ref;
            s.replied = false;
            return attempt_result::held;
        }
        if (result == kDNSServiceErr_NameConflict) continue;
        if (result == kDNSServiceErr_Unknown) { // what the client says when no daemon answers
            mark_absent(dnssd, s);
            return attempt_result::held;
        }
        return attempt_result::refused;
    }
    return attempt_result::refused;
}

void give_up(dnssd_t *dnssd, watched_service &s)
{
    release(dnssd, s);
    s.held = false;
    s.absent = false;
    queue_event(dnssd, s, DNSSD_EVENT_REFUSED, s.tried);
}

// Takes up the reply DNSServiceProcessResult has just delivered for `s`.
// True when `name` is `tried` renamed the way avahi-daemon renames a name taken by another host,
// "<tried> #N".
bool renamed_by_daemon(const std::string &name, const std::string &tried)
{
    if (name.size() < tried.size() + 3 || name.compare(0, tried.size(), tried) != 0) return false;
    if (name.compare(tried.size(), 2, " #") != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tried.size() + 2), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void take_reply(dnssd_t *dnssd, watched_service &s)
{
    s.replied = false;
    // Another host holds the name and the daemon took the registration under a name of its own
    // making: go on with the next "<name> (N)" instead, as for a conflict it reports.
    if (s.reply_error == kDNSServiceErr_NoError && renamed_by_daemon(s.reply_name, s.tried))
        s.reply_error = kDNSServiceErr_NameConflict;
    if (s.reply_error == kDNSServiceErr_NoError) {
        s.absent = false;
        s.retry_ms = dnssd->retry_first_ms;
        const bool as_asked = s.reply_name == s.prefix + s.asked;
        queue_event(dnssd, s, as_asked ? DNSSD_EVENT_ANNOUNCED : DNSSD_EVENT_RENAMED, s.reply_name);
        return;
    }
    release(dnssd, s);
    if (s.reply_error == kDNSServiceErr_NameConflict) {
        ++s.renames; // another host holds the name: go on with the next one
    } else {
        mark_absent(dnssd, s); // the daemon went away (or dropped the registration)
        return;
    }
    if (attempt(dnssd, s) == attempt_result::refused) give_up(dnssd, s);
}

// Delivers the queued events one at a time without the lock held.
void deliver(dnssd_t *dnssd)
{
    for (;;) {
        pending_event e;
        {
            std::lock_guard<std::mutex> lock(dnssd->mutex);
            if (dnssd->events.empty()) {
                dnssd->delivering = false;
                dnssd->changed.notify_all();
                return;
            }
            e = std::move(dnssd->events.front());
            dnssd->events.pop_front();
            dnssd->delivering = true;
        }
        if (dnssd->callback) dnssd->callback(dnssd->cls, e.service, e.event, e.name.c_str());
    }
}

bool running(dnssd_t *dnssd)
{
    checked_lock lock(dnssd->thread.mutex());
    return dnssd->thread.should_run();
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void watch_pass(dnssd_t *dnssd, watched_service *const (&services)[2]);

void watch(dnssd_t *dnssd)
{
    {
        std::lock_guard<std::mutex> lock(dnssd->mutex);
        dnssd->watcher = std::this_thread::get_id();
    }
    watched_service *const services[] = {&dnssd->raop, &dnssd->airplay};
    while (running(dnssd)) {
        try {
            watch_pass(dnssd, services);
        } catch (const std::bad_alloc &) {
            // Out of memory for this pass's set of descriptors or an event: the next pass tries
            // again, a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void watch_pass(dnssd_t *dnssd, watched_service *const (&services)[2])
{
    {
        std::vector<pollfd> fds{{dnssd->wake_read, POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(dnssd->mutex);
            const steady::time_point now = steady::now();
            for (watched_service *s : services) {
                if (s->ref) fds.push_back({dnssd->ops.DNSServiceRefSockFD(s->ref), POLLIN, 0});
                if (s->held && s->absent && !s->ref) {
                    auto wait =
                        std::chrono::duration_cast<std::chrono::milliseconds>(s->retry_at - now).count();
                    wait = std::max<decltype(wait)>(wait, 0);
                    if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
                }
            }
            if (!dnssd->events.empty()) timeout = 0;
        }
        ::poll(fds.data(), fds.size(), timeout); // an interrupted wait is simply a pass more
        char drain[64];
        while (read(dnssd->wake_read, drain, sizeof drain) > 0) {
        }
        {
            std::lock_guard<std::mutex> lock(dnssd->mutex);
            if (dnssd->task) {
                try {
                    (*dnssd->task)();
                } catch (const std::bad_alloc &) {
                    // The caller finds what the task did not do (a registration refused).
                }
                dnssd->task = nullptr;
                dnssd->changed.notify_all();
            }
            const steady::time_point now = steady::now();
            for (watched_service *s : services) {
                // The registration may have changed since the poll: look at its descriptor again.
                if (s->ref && readable(dnssd->ops.DNSServiceRefSockFD(s->ref))) {
                    DNSServiceErrorType result = dnssd->ops.DNSServiceProcessResult(s->ref);
                    if (result != kDNSServiceErr_NoError && !s->replied) {
                        s->replied = true; // the client lost its daemon without a reply
                        s->reply_error = result;
                    }
                    if (s->replied) take_reply(dnssd, *s);
                }
                if (s->held && s->absent && !s->ref && s->retry_at <= now &&
                    attempt(dnssd, *s) == attempt_result::refused)
                    give_up(dnssd, *s);
            }
        }
        deliver(dnssd);
    }
}

// Runs `task` with the lock held on the watcher's thread and waits for it: every call into the
// DNS-SD client is made from that one thread, as the client's D-Bus library takes its locks in
// different orders on different threads. Called from the watcher (the host's callback), it runs
// at once.
void on_watcher(dnssd_t *dnssd, std::unique_lock<std::mutex> &lock, std::function<void()> task)
{
    if (std::this_thread::get_id() == dnssd->watcher) {
        task();
        return;
    }
    dnssd->changed.wait(lock, [&] { return !dnssd->task; });
    dnssd->task = &task;
    wake(dnssd);
    dnssd->changed.wait(lock, [&] { return dnssd->task != &task; });
}

// Withdraws what `s` holds and drops its undelivered events; waits until an event being delivered
// has been, unless called from the callback itself.
void withdraw(dnssd_t *dnssd, watched_service &s, std::unique_lock<std::mutex> &lock)
{
    on_watcher(dnssd, lock, [&] { release(dnssd, s); });
    s.held = false;
    s.absent = false;
    drop_events(dnssd, s);
    if (std::this_thread::get_id() != dnssd->watcher)
        dnssd->changed.wait(lock, [&] { return !dnssd->delivering; });
}

int register_watched(dnssd_t *dnssd, watched_service &s, const std::string &prefix, const char *name,
                     unsigned short port, const txt_record &txt)
{
    std::unique_lock<std::mutex> lock(dnssd->mutex);
    withdraw(dnssd, s, lock);
    try {
        s.prefix = prefix;
        s.asked = name;
        split_number(s);
        s.txt.assign(static_cast<const char *>(txt.bytes()), txt.length());
    } catch (const std::bad_alloc &) {
        return register_refused; // nothing held: the watcher leaves it alone
    }
    s.renames = 0;
    s.port = htons(port);
    s.held = true;
    attempt_result result = attempt_result::refused;
    on_watcher(dnssd, lock, [&] { result = attempt(dnssd, s); });
    if (result == attempt_result::refused) {
        s.held = false;
        drop_events(dnssd, s);
        return register_refused;
    }
    lock.unlock();
    wake(dnssd);
    return 0;
}

void init_service(watched_service &s, int id, const char *type)
{
    s.id = id;
    s.type = type;
}

} // namespace

dnssd_t *dnssd_init_with_operations(const dnssd_operations_t *operations, int *error)
{
    RAOP_ASSERT("dnssd", operations);
    RAOP_ASSERT("dnssd", operations->DNSServiceRegister && operations->DNSServiceRefDeallocate &&
                             operations->TXTRecordCreate && operations->TXTRecordSetValue &&
                             operations->TXTRecordGetLength && operations->TXTRecordGetBytesPtr &&
                             operations->TXTRecordDeallocate);
    dnssd_t *dnssd = nullptr;
    try { // its event queue allocates as it is made, so std::nothrow alone would not do
        dnssd = new dnssd_s{};
    } catch (const std::bad_alloc &) {
    }
    if (!dnssd) {
        if (error) *error = error_no_memory;
        return nullptr;
    }
    dnssd->ops = *operations;
    init_service(dnssd->raop, DNSSD_SERVICE_RAOP, "_raop._tcp");
    init_service(dnssd->airplay, DNSSD_SERVICE_AIRPLAY, "_airplay._tcp");
    if (error) *error = 0;
    return dnssd;
}

dnssd_t *dnssd_init_watching_with_operations(const dnssd_operations_t *operations,
                                             dnssd_event_callback_t callback, void *cls, int retry_first_ms,
                                             int retry_max_ms, int *error)
{
    RAOP_ASSERT("dnssd", operations);
    RAOP_ASSERT("dnssd", operations->DNSServiceRefSockFD && operations->DNSServiceProcessResult);
    RAOP_ASSERT("dnssd", 0 < retry_first_ms && retry_first_ms <= retry_max_ms);
    dnssd_t *dnssd = dnssd_init_with_operations(operations, error);
    if (!dnssd) return nullptr;
    dnssd->watching = true;
    dnssd->callback = callback;
    dnssd->cls = cls;
    dnssd->retry_first_ms = retry_first_ms;
    dnssd->retry_max_ms = retry_max_ms;
    int pipefd[2];
    bool started = false;
    if (pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) == 0) {
        dnssd->wake_read = pipefd[0];
        dnssd->wake_write = pipefd[1];
        checked_lock lock(dnssd->thread.mutex());
        started = dnssd->thread.start([dnssd] { watch(dnssd); });
    }
    if (!started) {
        if (dnssd->wake_read >= 0) close(dnssd->wake_read);
        if (dnssd->wake_write >= 0) close(dnssd->wake_write);
        delete dnssd;
        if (error) *error = error_no_thread;
        return nullptr;
    }
    return dnssd;
}

dnssd_t *dnssd_init(int *error)
{
    return dnssd_init_with_operations(&platform_operations, error);
}

dnssd_t *dnssd_init_watching(dnssd_event_callback_t callback, void *cls, int *error)
{
    return dnssd_init_watching_with_operations(&platform_operations, callback, cls, default_retry_first_ms,
                                               default_retry_max_ms, error);
}

int dnssd_register_raop(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                        int hwaddrlen, int password)
{
    RAOP_ASSERT("dnssd", dnssd);
    RAOP_ASSERT("dnssd", name);
    RAOP_ASSERT("dnssd", hwaddr);

    txt_record txt(dnssd->ops);
    for (const txt_entry &entry : raop_txt) {
        const char *chosen = std::strcmp(entry.key, "et") == 0 ? dnssd->encryption
                             : password                        ? "true"
                                                               : "false";
        txt.set(entry.key, entry.value ? entry.value : chosen);
    }

    char service_name[raop_name_size];
    int written = utils_hwaddr_raop(service_name, sizeof(service_name), hwaddr, hwaddrlen);
    if (written < 0) return -1;
    const size_t hex_length = static_cast<size_t>(written) - 1;
    const size_t name_length = std::strlen(name);
    if (hex_length + 1 + name_length > DNSSD_NAME_MAX) return name_too_long;
    service_name[hex_length] = '@';

    if (dnssd->watching) {
        try {
            const int result = register_watched(dnssd, dnssd->raop, std::string(service_name, hex_length + 1),
                                                name, port, txt);
            if (result < 0) return result;
            dnssd->password = password != 0;
            return 1;
        } catch (const std::bad_alloc &) {
            return register_refused;
        }
    }
    std::memcpy(service_name + hex_length + 1, name, name_length + 1);
    if (!register_service(dnssd, &dnssd->raop_service, service_name, "_raop._tcp", port, txt))
        return register_refused;
    dnssd->password = password != 0;
    return 1;
}

int dnssd_register_airplay(dnssd_t *dnssd, const char *name, unsigned short port, const char *hwaddr,
                           int hwaddrlen)
{
    RAOP_ASSERT("dnssd", dnssd);
    RAOP_ASSERT("dnssd", name);
    RAOP_ASSERT("dnssd", hwaddr);

    char device_id[device_id_size];
    if (utils_hwaddr_airplay(device_id, sizeof(device_id), hwaddr, hwaddrlen) < 0) return -1;
    if (std::strlen(name) > DNSSD_NAME_MAX) return name_too_long;
    txt_record txt(dnssd->ops);
    txt.set("deviceid", device_id);
    if (!dnssd->airplay2) {
        txt.set("features", "0x7");
        txt.set("model", airplay_model);
    } else {
        char features[features_size];
        std::snprintf(features, sizeof features, "0x%X,0x%X", static_cast<unsigned>(airplay2_features),
                      static_cast<unsigned>(airplay2_features >> 32));
        char flags[features_size];
        std::snprintf(flags, sizeof flags, "0x%X",
                      airplay2_flags | (dnssd->password ? airplay2_password_flag : 0u));
        txt.set("features", features);
        txt.set("flags", flags);
        txt.set("model", dnssd->model);
        txt.set("srcvers", airplay2_source_version);
        txt.set("pi", dnssd->pairing_id.data());
        txt.set("gid", dnssd->pairing_id.data()); // a group of its own
        txt.set("pk", dnssd->public_key_hex);
    }

    if (dnssd->watching) {
        try {
            return register_watched(dnssd, dnssd->airplay, std::string(), name, port, txt);
        } catch (const std::bad_alloc &) {
            return register_refused;
        }
    }
    if (!register_service(dnssd, &dnssd->airplay_service, name, "_airplay._tcp", port, txt))
        return register_refused;
    return 0;
}

int dnssd_set_raop_encryption(dnssd_t *dnssd, int types)
{
    RAOP_ASSERT("dnssd", dnssd);
    switch (types) {
    case DNSSD_ENCRYPTION_NONE:
        dnssd->encryption = "0";
        return 0;
    case DNSSD_ENCRYPTION_RSA:
        dnssd->encryption = "1";
        return 0;
    case DNSSD_ENCRYPTION_NONE | DNSSD_ENCRYPTION_RSA:
        dnssd->encryption = "0,1";
        return 0;
    }
    return -1;
}

int dnssd_set_airplay2(dnssd_t *dnssd, const unsigned char *public_key, int key_len, const char *model)
{
    RAOP_ASSERT("dnssd", dnssd);
    if (!public_key) {
        dnssd->airplay2 = false;
        return 0;
    }
    if (key_len != static_cast<int>(identity::public_key_bytes)) return -1;
    if (!model) model = airplay_model;
    const size_t model_length = std::strlen(model);
    if (model_length == 0 || model_length > airplay2_model_max) return -1;
    const std::span<const uint8_t, identity::public_key_bytes> key(public_key, identity::public_key_bytes);
    std::optional<pairing_id_text> id = identity_pairing_id(key);
    if (!id) return -2;
    dnssd->pairing_id = *id;
    for (size_t i = 0; i < key.size(); ++i)
        std::snprintf(dnssd->public_key_hex + 2 * i, 3, "%02x", key[i]);
    std::memcpy(dnssd->model, model, model_length + 1);
    dnssd->airplay2 = true;
    return 0;
}

void dnssd_unregister_raop(dnssd_t *dnssd)
{
    RAOP_ASSERT("dnssd", dnssd);
    if (dnssd->watching) {
        std::unique_lock<std::mutex> lock(dnssd->mutex);
        withdraw(dnssd, dnssd->raop, lock);
        return;
    }
    unregister_service(dnssd, &dnssd->raop_service);
}

void dnssd_unregister_airplay(dnssd_t *dnssd)
{
    RAOP_ASSERT("dnssd", dnssd);
    if (dnssd->watching) {
        std::unique_lock<std::mutex> lock(dnssd->mutex);
        withdraw(dnssd, dnssd->airplay, lock);
        return;
    }
    unregister_service(dnssd, &dnssd->airplay_service);
}

void dnssd_destroy(dnssd_t *dnssd)
{
    if (!dnssd) return;
    if (dnssd->watching) {
        {
            // Its registrations live on its thread, which ends here: they are withdrawn first.
            std::unique_lock<std::mutex> lock(dnssd->mutex);
            RAOP_ASSERT("dnssd", std::this_thread::get_id() != dnssd->watcher);
            withdraw(dnssd, dnssd->raop, lock);
            withdraw(dnssd, dnssd->airplay, lock);
        }
        dnssd->thread.stop([dnssd] { wake(dnssd); });
        close(dnssd->wake_read);
        close(dnssd->wake_write);
    }
    delete dnssd;
}
