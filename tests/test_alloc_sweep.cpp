// SPDX-License-Identifier: MIT
// Allocation failures swept over the public entry points: for every n from 1 until a run meets no
// n-th allocation, a child process makes the n-th allocation fail and checks that the library
// reports the failure through its C interface (NULL, a failure code) instead of aborting, leaks
// nothing (ASan's leak check runs at each child's exit), and works again once memory is back.
//
// What the sweep reaches: every operator new and delete of the process (all forms, replaced
// here), the C allocator of the library's own code (malloc, calloc, realloc and strdup, through
// -Wl,--wrap, which reaches only code linked into this executable) and OpenSSL's allocations
// (CRYPTO_set_mem_functions, set before OpenSSL allocates anything). Failing OpenSSL's mallocs is
// fair: OpenSSL then reports an error, and the library must fail cleanly. Not reached: libavcodec
// and libavutil (av_malloc calls the C allocator from inside those libraries) and glibc's own
// allocations (getaddrinfo, stdio); their failures come back as error codes the library already
// checks. Thread creation fails in the sweep through the allocation of std::thread's state, which
// takes the same path (worker_thread::start returns false) as the std::system_error of a thread
// the system refuses.
//
// Counting: in `calling_thread` scope only the allocations of the thread that calls the entry
// point count (raop_init, raop_start, dnssd_init), so the n-th is the same in every run. In
// `library_threads` scope (the stream) every thread counts but the test's own code: the child's
// main thread, which plays the sender, and the host and log callbacks, which run on the library's
// threads under an exemption. The server and receive threads run side by side there, so the n-th
// allocation may differ a little from run to run.
#include "dnssd.h"
#include "raop.h"

#include "support/alac_stream.h"
#include "support/recording_host.h"
#include "support/rtsp_peer.h"
#include "support/scratch.h"
#include "support/test_key.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *ptr, size_t size);

// In sanitizer builds: a symbolized stack of the current thread, and of a saved frame.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out_buf, size_t out_buf_size)
    __attribute__((weak));
// In ASan builds: the leak check, which ends the process when it finds a leak.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace fault
{

enum class scope : int { off, calling_thread, library_threads };

std::atomic<int> mode{static_cast<int>(scope::off)};
std::atomic<long> counted{0};
std::atomic<long> fail_at{0};
std::atomic<bool> injected{false};
// calling_thread scope: this thread's allocations count.
thread_local bool counting_thread = false;
// library_threads scope: this thread runs the test's code now; its allocations do not count.
thread_local int exempt = 0;

// The stack of the allocation that was made to fail.
void *frames[48];
int frame_count = 0;

bool allow() noexcept
{
    const auto now = static_cast<scope>(mode.load(std::memory_order_acquire));
    if (now == scope::off) return true;
    if (now == scope::calling_thread && !counting_thread) return true;
    if (now == scope::library_threads && exempt > 0) return true;
    if (++counted != fail_at.load()) return true;
    frame_count = backtrace(frames, static_cast<int>(std::size(frames)));
    injected = true;
    return false;
}

void arm(scope where, long n)
{
    counted = 0;
    injected = false;
    frame_count = 0;
    fail_at = n;
    if (where == scope::calling_thread) counting_thread = true;
    mode.store(static_cast<int>(where), std::memory_order_release);
}

// Stops counting; the count of allocations seen while armed.
long disarm()
{
    mode.store(static_cast<int>(scope::off), std::memory_order_release);
    counting_thread = false;
    return counted.load();
}

// Test code on a thread of the library (a host callback): its allocations are not the library's.
struct exemption {
    exemption() { ++exempt; }
    ~exemption() { --exempt; }
    exemption(const exemption &) = delete;
    exemption &operator=(const exemption &) = delete;
};

void *malloc_counted(size_t size) noexcept
{
    return allow() ? __real_malloc(size) : nullptr;
}

void *new_counted(size_t size) noexcept
{
    return allow() ? __real_malloc(size ? size : 1) : nullptr;
}

void *new_aligned(size_t size, std::align_val_t align) noexcept
{
    if (!allow()) return nullptr;
    void *p = nullptr;
    const size_t alignment = std::max(static_cast<size_t>(align), sizeof(void *));
    return posix_memalign(&p, alignment, size ? size : 1) == 0 ? p : nullptr;
}

// OpenSSL's allocator.
void *openssl_malloc(size_t size, const char *, int)
{
    return malloc_counted(size);
}
void *openssl_realloc(void *ptr, size_t size, const char *, int)
{
    return allow() ? __real_realloc(ptr, size) : nullptr;
}
void openssl_free(void *ptr, const char *, int)
{
    std::free(ptr);
}

// Every operator delete: out of line, as the compiler would otherwise match the free against the
// operator new it sees.
__attribute__((noinline)) void release(void *p) noexcept
{
    std::free(p);
}

// Set before main, before OpenSSL allocates anything; the sweep checks that it took.
const bool openssl_hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

} // namespace fault

extern "C" void *__wrap_malloc(size_t size)
{
    return fault::malloc_counted(size);
}
extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    return fault::allow() ? __real_calloc(count, size) : nullptr;
}
extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
    return fault::allow() ? __real_realloc(ptr, size) : nullptr;
}
extern "C" char *__wrap_strdup(const char *text)
{
    const size_t length = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(fault::malloc_counted(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

void *operator new(size_t size)
{
    if (void *p = fault::new_counted(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size)
{
    if (void *p = fault::new_counted(size)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return fault::new_counted(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return fault::new_counted(size);
}
void *operator new(size_t size, std::align_val_t align)
{
    if (void *p = fault::new_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size, std::align_val_t align)
{
    if (void *p = fault::new_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return fault::new_aligned(size, align);
}
void *operator new[](size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return fault::new_aligned(size, align);
}
void operator delete(void *p) noexcept
{
    fault::release(p);
}
void operator delete[](void *p) noexcept
{
    fault::release(p);
}
void operator delete(void *p, size_t) noexcept
{
    fault::release(p);
}
void operator delete[](void *p, size_t) noexcept
{
    fault::release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    fault::release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    fault::release(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    fault::release(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    fault::release(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept
{
    fault::release(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept
{
    fault::release(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    fault::release(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    fault::release(p);
}

namespace
{

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using rtsp_peer::Bytes;
using rtsp_peer::Client;

const char hwaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::string url = "rtsp://127.0.0.1/2718281828";

// ---- Children -------------------------------------------------------------------------------

// What a child reports through its pipe.
struct Outcome {
    bool finished = false;  // the scenario ran to its end
    bool injected = false;  // the n-th allocation came, and failed
    long allocations = 0;   // allocations counted while armed
    char problem[768] = {}; // the first check that failed; empty when all held
};

// Records the first failed check of a child's scenario.
void problem(Outcome &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void problem(Outcome &out, const char *format, ...)
{
    if (out.problem[0]) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(out.problem, sizeof out.problem, format, args);
    va_end(args);
}

void write_text(const char *text)
{
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
}

void print_frames(void *const *frames, int count)
{
    if (__sanitizer_symbolize_pc) {
        for (int i = 0; i < count; i++) {
            char line[512];
            __sanitizer_symbolize_pc(frames[i], "    %p %F %L\n", line, sizeof line);
            write_text(line);
        }
    } else {
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
}

// Once per child: the stack of the allocation made to fail, from its caller on.
void print_injection_stack()
{
    static bool printed = false;
    if (fault::frame_count == 0 || std::exchange(printed, true)) return;
    write_text("the allocation made to fail:\n");
    constexpr int hooks = 3; // allow, the hook of the allocator and the allocator's entry point
    print_frames(fault::frames + hooks, fault::frame_count - hooks);
}

// In a child: the stack of the abort and of the allocation that was made to fail.
void on_abort(int)
{
    fault::mode = static_cast<int>(fault::scope::off);
    write_text("aborted at:\n");
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    print_injection_stack();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

// ThreadSanitizer reports the calls of the abort handler as unsafe in a signal handler and ends
// the child with its own status: its children abort without the handler.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

using Scenario = std::function<void(long n, Outcome &out)>;

struct Run {
    long n = 0;
    bool reported = false; // the child's outcome came through the pipe
    Outcome outcome;
    int status = 0;
    bool hung = false;
    std::string output; // the child's standard error

    bool passed() const
    {
        return !hung && reported && outcome.finished && !outcome.problem[0] && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
    std::string verdict() const
    {
        if (hung) return "hung (killed after its deadline)";
        if (WIFSIGNALED(status)) return std::string("died of signal ") + strsignal(WTERMSIG(status));
        if (!reported)
            return "exited with status " + std::to_string(WEXITSTATUS(status)) + " before its report";
        if (outcome.problem[0]) return outcome.problem;
        if (WEXITSTATUS(status) != 0)
            return "exited with status " + std::to_string(WEXITSTATUS(status)) + " (a leak?)";
        return "did not finish";
    }
};

// A child that runs `scenario` for `n`; returns at once.
struct Child {
    pid_t pid = -1;
    int result_fd = -1;
    int output_fd = -1;
    clock_type::time_point deadline;
    Run run;
};

Child start_child(const Scenario &scenario, long n, std::chrono::seconds limit)
{
    Child child;
    child.run.n = n;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child.output_fd = memfd_create("child stderr", MFD_CLOEXEC);
    if (child.output_fd < 0) throw std::runtime_error("memfd_create");
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid < 0) throw std::runtime_error("fork");
    if (child.pid == 0) {
        close(pipe_fds[0]);
        dup2(child.output_fd, STDERR_FILENO);
        if (!thread_sanitizer) signal(SIGABRT, on_abort);
        Outcome out;
        try {
            scenario(n, out);
            out.finished = true;
        } catch (const std::exception &e) {
            problem(out, "an exception escaped: %s", e.what());
        }
        fault::disarm();
        if (out.problem[0] || out.injected) print_injection_stack();
        // The leak check, before the report: a child that leaks ends without one. The process's
        // objects stay as they are (no exit handlers): they are the parent's too.
        if (__lsan_do_leak_check) __lsan_do_leak_check();
        [[maybe_unused]] ssize_t written = write(pipe_fds[1], &out, sizeof out);
        close(pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);
    child.result_fd = pipe_fds[0];
    child.deadline = clock_type::now() + limit;
    return child;
}

// True once the child has ended (or was killed for running past its deadline).
bool collect(Child &child)
{
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == 0) {
        if (clock_type::now() < child.deadline) return false;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        child.run.hung = true;
    }
    child.run.status = status;
    child.run.reported = read(child.result_fd, &child.run.outcome, sizeof child.run.outcome) ==
                         static_cast<ssize_t>(sizeof child.run.outcome);
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(child.output_fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        child.run.output.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    close(child.result_fd);
    close(child.output_fd);
    return true;
}

// How long one child may take, and how many failed runs end a sweep early (one whose every run
// fails would never meet the end of the allocations).
struct Plan {
    std::chrono::seconds child_limit = 10s;
    size_t max_failures = 40;
};

struct SweepResult {
    std::vector<Run> failures;
    long runs = 0;
    long last_n = 0;       // the largest n tried
    long allocations = 0;  // counted in the run that met no n-th allocation
    bool complete = false; // a run met no n-th allocation
    double seconds = 0;
};

// Children at once: the sweeps run beside the other suites in CI.
size_t parallel_children()
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 2, 1, 8);
}

SweepResult sweep(const char *name, const Scenario &scenario, const Plan &plan = {})
{
    const auto started = clock_type::now();
    SweepResult result;
    std::vector<Child> running;
    long next = 1;
    bool done_launching = false;
    while (!done_launching || !running.empty()) {
        while (!done_launching && running.size() < parallel_children()) {
            running.push_back(start_child(scenario, next, plan.child_limit));
            result.last_n = next++;
        }
        bool any = false;
        for (size_t i = 0; i < running.size();) {
            if (!collect(running[i])) {
                i++;
                continue;
            }
            any = true;
            Run run = std::move(running[i].run);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            result.runs++;
            if (std::getenv("RAOP_SWEEP_VERBOSE")) // every run, for a look at the counts
                std::printf("  n = %ld: %s, %s, %ld allocations\n", run.n, run.passed() ? "passed" : "failed",
                            run.outcome.injected ? "injected" : "not injected", run.outcome.allocations);
            if (run.reported && !run.outcome.injected && run.outcome.finished) {
                done_launching = true;
                if (!result.complete || run.outcome.allocations > result.allocations)
                    result.allocations = run.outcome.allocations;
                result.complete = true;
            }
            if (!run.passed()) result.failures.push_back(std::move(run));
            if (result.failures.size() >= plan.max_failures) done_launching = true;
        }
        if (!any) std::this_thread::sleep_for(2ms);
    }
    std::sort(result.failures.begin(), result.failures.end(),
              [](const Run &a, const Run &b) { return a.n < b.n; });
    result.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("[ sweep    ] %s: every n from 1 to %ld (%ld runs), %ld allocations in a whole run, %zu runs "
                "failed, %.1f s\n",
                name, result.last_n, result.runs, result.allocations, result.failures.size(), result.seconds);
    return result;
}

// The failed runs, each with its reason and the end of its standard error.
std::string describe(const SweepResult &result)
{
    std::string text = "failed at n =";
    for (const Run &run : result.failures)
        text += " " + std::to_string(run.n);
    text += "\n";
    size_t shown = 0;
    for (const Run &run : result.failures)
        text += "  n = " + std::to_string(run.n) + ": " + run.verdict() + "\n";
    for (const Run &run : result.failures) {
        if (++shown > 8) {
            text += "... (" + std::to_string(result.failures.size() - 8) + " more)\n";
            break;
        }
        text += "--- n = " + std::to_string(run.n) + ": " + run.verdict() + "\n";
        const size_t keep = 8000;
        text += run.output.size() > keep ? "..." + run.output.substr(run.output.size() - keep) : run.output;
    }
    return text;
}

void expect_clean(const SweepResult &result)
{
    EXPECT_TRUE(result.complete) << "no run met the end of the allocations";
    if (!result.failures.empty()) ADD_FAILURE() << describe(result);
}

// ---- What the children share, made once before the first fork ----------------------------------

struct Shared {
    Shared()
        : stream([] {
              alac_stream::Options options;
              options.packets = packets;
              options.seed = 11;
              return options;
          }())
    {
        const support::Key &key = support::shared_key();
        pem = key.pem();
        announce = rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1",
                                            key.wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                                            rtsp_peer::base64_unpadded(stream.aesiv(), 16));
        support::write_file(key_file, pem);
        void *frames[4];
        backtrace(frames, 4); // loads the unwinder before any child needs it
    }
    static constexpr size_t packets = 8;
    alac_stream::Stream stream;
    std::string pem;
    std::string announce;
    support::ScratchDir scratch;
    std::string key_file = scratch.file("key.pem");
};

const Shared &shared()
{
    static const Shared instance;
    return instance;
}

// ---- Host and log callbacks: the test's code, exempt from the count -----------------------------

// Forwards every callback to a recording host, outside the count.
struct ExemptHost {
    recording_host::Host host;
    raop_callbacks_t inner = host.callbacks();

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *opaque, int bits, int channels, int rate) -> void * {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            return self->inner.audio_open(self->inner.opaque, bits, channels, rate);
        };
        cbs.audio_write = [](void *opaque, void *handle, const void *data, int length) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_write(self->inner.opaque, handle, data, length);
        };
        cbs.audio_close = [](void *opaque, void *handle) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_close(self->inner.opaque, handle);
        };
        cbs.audio_flush = [](void *opaque, void *handle) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_flush(self->inner.opaque, handle);
        };
        cbs.audio_volume = [](void *opaque, void *handle, float volume) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_volume(self->inner.opaque, handle, volume);
        };
        cbs.audio_metadata = [](void *opaque, void *handle, const void *data, int length) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_metadata(self->inner.opaque, handle, data, length);
        };
        cbs.audio_coverart = [](void *opaque, void *handle, const void *data, int length) {
            fault::exemption guard;
            auto *self = static_cast<ExemptHost *>(opaque);
            self->inner.audio_coverart(self->inner.opaque, handle, data, length);
        };
        return cbs;
    }
};

// Errors and warnings go to the child's standard error; nothing is allocated.
void quiet_log(void *, int level, const char *message)
{
    if (level > 4) return;
    char line[600];
    std::snprintf(line, sizeof line, "log %d: %.560s\n", level, message);
    write_text(line);
}

// raop.h lets any thread call raop_is_running and raop_set_log_level at any time, a log callback
// included: one that does so on every line finds no lock of the library held.
void asking_log(void *host, int level, const char *message)
{
    auto *raop = static_cast<raop_t *>(host);
    raop_is_running(raop);
    raop_set_log_level(raop, 7);
    quiet_log(nullptr, level, message);
}

// ---- The sender's side ----------------------------------------------------------------------

// A UDP socket on loopback: the sender's data, control or timing socket.
struct Udp {
    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("udp socket");
        port = ntohs(address.sin_port);
    }
    ~Udp() { close(fd); }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    void send_to(uint16_t to, const Bytes &datagram) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&address),
               sizeof address);
    }
    int fd = -1;
    uint16_t port = 0;
};

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : -1;
}

// One sender's whole stream: ANNOUNCE, SETUP, RECORD, the audio, volume, metadata, cover art,
// FLUSH, TEARDOWN. Each step waits at most `wait`; false at the first that fails (a request
// unanswered or refused, the connection closed, audio missing), leaving the rest undone.
bool stream_once(uint16_t port, const ExemptHost &host, size_t stream_number, std::chrono::milliseconds wait,
                 std::string *why)
{
    const Shared &data = shared();
    auto fail = [why](const std::string &what) {
        if (why) *why = what;
        return false;
    };
    Client client(port);
    Udp sender, control, timing;
    if (status_of(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, data.announce,
                                 wait)) != 200)
        return fail("ANNOUNCE not answered 200");
    const std::string transport =
        "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" + std::to_string(control.port) +
        ";timing_port=" + std::to_string(timing.port);
    const auto setup = client.request("SETUP", url, {{"Transport", transport}}, "", wait);
    const auto ports = setup && setup->status == 200
                           ? rtsp_peer::parse_udp_transport(setup->header("Transport").value_or(""))
                           : std::nullopt;
    if (!ports) return fail("SETUP not answered 200 with the receiver's ports");
    if (status_of(client.request("RECORD", url, {{"RTP-Info", "seq=0;rtptime=0"}}, "", wait)) != 200)
        return fail("RECORD not answered 200");
    // A sync packet (0x80 0xD4: the timestamp now, NTP time, the next timestamp), then the audio.
    Bytes sync = {0x80, 0xd4, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x60};
    control.send_to(ports->control, sync);
    for (const alac_stream::Packet &packet : data.stream.packets())
        sender.send_to(ports->data, packet.rtp);
    const size_t bytes = data.stream.size() * data.stream.frame_bytes();
    if (!host.host.wait_pcm(stream_number, bytes, wait * 4))
        return fail("the audio did not all reach the host");
    if (host.host.pcm(stream_number) != data.stream.pcm_bytes(0, data.stream.size()))
        return fail("the host's audio differs from the sender's");
    const std::string volume = "volume: -20.000000\r\n";
    const std::string metadata("minm\0\0\0\5Title", 13);
    const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\xff\xd9", 13);
    const std::pair<const char *, const std::string *> parameters[] = {
        {"text/parameters", &volume}, {"application/x-dmap-tagged", &metadata}, {"image/jpeg", &jpeg}};
    for (const auto &[type, body] : parameters) {
        if (status_of(client.request("SET_PARAMETER", url, {{"Content-Type", type}}, *body, wait)) != 200)
            return fail(std::string("SET_PARAMETER of ") + type + " not answered 200");
    }
    if (status_of(client.request("FLUSH", url, {{"RTP-Info", "seq=8;rtptime=2816"}}, "", wait)) != 200)
        return fail("FLUSH not answered 200");
    if (status_of(client.request("TEARDOWN", url, {}, "", wait)) != 200)
        return fail("TEARDOWN not answered 200");
    return true;
}

// ---- The scenarios ----------------------------------------------------------------------------

raop_callbacks_t plain_callbacks(ExemptHost &host)
{
    return host.callbacks();
}

// A receiver made by `make` (which arms and disarms around the entry point) must be NULL with
// RAOP_INIT_NO_MEMORY after a failed allocation, else a working receiver; either way a receiver
// made afterwards works.
using Maker = std::function<raop_t *(raop_callbacks_t *, int *result)>;

void init_scenario(const Maker &make, long n, Outcome &out)
{
    ExemptHost host;
    raop_callbacks_t callbacks = plain_callbacks(host);
    int result = 1;
    fault::arm(fault::scope::calling_thread, n);
    raop_t *raop = make(&callbacks, &result);
    out.allocations = fault::disarm();
    out.injected = fault::injected;
    if (out.injected) {
        if (raop) {
            // A failure the receiver survived (none is known): it must work as one made cleanly.
            if (result != RAOP_INIT_OK && result != 1) problem(out, "a receiver, yet the result %d", result);
        } else if (result != RAOP_INIT_NO_MEMORY && result != 1) {
            problem(out, "NULL with result %d instead of RAOP_INIT_NO_MEMORY (%d)", result,
                    RAOP_INIT_NO_MEMORY);
        }
    } else if (!raop) {
        problem(out, "NULL (result %d) with no allocation failed", result);
    }
    if (!raop) raop = raop_init(2, &callbacks, shared().pem.c_str());
    if (!raop) {
        problem(out, "no receiver once memory is back");
        return;
    }
    unsigned short port = 0;
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1)
        problem(out, "the receiver does not start");
    Client client(port);
    if (status_of(client.request("OPTIONS", "*", {}, "", 5s)) != 200)
        problem(out, "OPTIONS not answered 200");
    raop_destroy(raop);
}

Maker with_result = [](raop_callbacks_t *callbacks, int *result) {
    return raop_init_with_result(2, callbacks, shared().pem.c_str(), result);
};
Maker without_result = [](raop_callbacks_t *callbacks, int *) {
    return raop_init(2, callbacks, shared().pem.c_str());
};
Maker from_keyfile = [](raop_callbacks_t *callbacks, int *result) {
    return raop_init_from_keyfile_with_result(2, callbacks, shared().key_file.c_str(), result);
};

// raop_start with its n-th allocation failing: 1, or a failure code with the receiver stopped, and
// then a start that works. The log callback asks the receiver whether it runs on every line.
void start_scenario(long n, Outcome &out)
{
    ExemptHost host;
    raop_callbacks_t callbacks = plain_callbacks(host);
    raop_t *raop = raop_init(2, &callbacks, shared().pem.c_str());
    if (!raop) {
        problem(out, "raop_init failed with no allocation failed");
        return;
    }
    raop_set_log_handler(raop, asking_log, raop);
    unsigned short port = 0;
    fault::arm(fault::scope::calling_thread, n);
    const int started = raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr);
    out.allocations = fault::disarm();
    out.injected = fault::injected;
    if (started != 1 && !out.injected)
        problem(out, "raop_start returned %d with no allocation failed", started);
    if (started != 1 && started >= 0)
        problem(out, "raop_start returned %d: neither started nor a failure", started);
    if (started < 0 && raop_is_running(raop))
        problem(out, "raop_start returned %d, yet the receiver runs", started);
    if (started != 1) {
        port = 0;
        if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1)
            problem(out, "no start once memory is back");
    }
    if (raop_is_running(raop)) {
        Client client(port);
        if (status_of(client.request("OPTIONS", "*", {}, "", 5s)) != 200)
            problem(out, "OPTIONS not answered 200");
    }
    raop_stop(raop);
    raop_destroy(raop);
}

// A started receiver; the n-th allocation after the first sender connects fails, on whichever
// thread of the library makes it. The receiver must go on, end that stream, and serve the next
// sender's stream bit for bit.
void stream_scenario(long n, Outcome &out)
{
    ExemptHost host;
    raop_callbacks_t callbacks = plain_callbacks(host);
    raop_t *raop = raop_init(4, &callbacks, shared().pem.c_str());
    if (!raop) {
        problem(out, "raop_init failed with no allocation failed");
        return;
    }
    raop_set_log_handler(raop, quiet_log, nullptr);
    raop_set_paced(raop, 0);
    unsigned short port = 0;
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1) {
        problem(out, "raop_start failed with no allocation failed");
        raop_destroy(raop);
        return;
    }
    fault::exemption sender; // this thread is the sender's
    fault::arm(fault::scope::library_threads, n);
    std::string why;
    const bool whole = stream_once(port, host, 1, 500ms, &why);
    out.allocations = fault::disarm();
    out.injected = fault::injected;
    if (!whole && !out.injected) problem(out, "the stream failed with no allocation failed: %s", why.c_str());
    // The first connection is gone: its stream, if one opened, has ended.
    if (!host.host.wait([](const recording_host::Record &r) { return r.closes() == r.opens(); }, 5s))
        problem(out, "the stream of the first connection was not closed");
    const size_t next = host.host.opened() + 1;
    if (!stream_once(port, host, next, 5s, &why)) problem(out, "the next stream failed: %s", why.c_str());
    if (!host.host.wait_closed(next)) problem(out, "the next stream was not closed after its TEARDOWN");
    raop_destroy(raop);
}

// dnssd_init and dnssd_init_watching with the n-th allocation failing: NULL with the error of
// raop's dnssd.h, else an announcer. No daemon takes part: the system bus is one that does not
// exist.
void dnssd_scenario(bool watching, long n, Outcome &out)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/raop-test-bus", 1);
    int error = -1;
    fault::arm(fault::scope::calling_thread, n);
    dnssd_t *dnssd = watching ? dnssd_init_watching(nullptr, nullptr, &error) : dnssd_init(&error);
    out.allocations = fault::disarm();
    out.injected = fault::injected;
    if (!out.injected && (!dnssd || error != 0))
        problem(out, "no announcer (error %d) with no allocation failed", error);
    // A watcher whose thread's state can't be had can't tell that from a refused thread.
    if (!dnssd && !(error == 2 || (watching && error == 3)))
        problem(out, "NULL with error %d instead of 2 (no memory)", error);
    if (dnssd && error != 0) problem(out, "an announcer with error %d", error);
    dnssd_destroy(dnssd);
}

// A watching announcer's registrations with the n-th allocation of any of its threads failing
// (the host's and the watcher's): each registration is held (no daemon answers) or refused with
// -3, never an abort or a throw, and once memory is back the announcer registers both services.
void dnssd_register_scenario(long n, Outcome &out)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/raop-test-bus", 1);
    int error = -1;
    dnssd_t *dnssd = dnssd_init_watching(nullptr, nullptr, &error);
    if (!dnssd) {
        problem(out, "no announcer (error %d) before any allocation failed", error);
        return;
    }
    const char address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    fault::arm(fault::scope::library_threads, n);
    const int raop = dnssd_register_raop(dnssd, "Sweep", 5000, address, 6, 0);
    const int airplay = dnssd_register_airplay(dnssd, "Sweep", 7000, address, 6);
    dnssd_unregister_raop(dnssd);
    out.allocations = fault::disarm();
    out.injected = fault::injected;
    if (raop != 1 && raop != -3) problem(out, "dnssd_register_raop returned %d", raop);
    if (airplay != 0 && airplay != -3) problem(out, "dnssd_register_airplay returned %d", airplay);
    if (!out.injected && (raop != 1 || airplay != 0))
        problem(out, "registrations %d, %d with no allocation failed", raop, airplay);
    if (dnssd_register_raop(dnssd, "Sweep", 5000, address, 6, 0) != 1 ||
        dnssd_register_airplay(dnssd, "Sweep", 7000, address, 6) != 0)
        problem(out, "the announcer does not register once memory is back");
    dnssd_destroy(dnssd);
}

class AllocationSweep : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fault::openssl_hooked) << "OpenSSL allocated before the sweep could hook its allocator";
        shared();
    }
};

TEST_F(AllocationSweep, OpenSslAndTheCAllocatorAreCounted)
{
    // The hooks see what the library allocates through each route, so a sweep that meets no
    // failure is not one that missed them.
    fault::arm(fault::scope::calling_thread, 0);
    void *p = std::malloc(16);
    const long after_malloc = fault::counted;
    void *q = OPENSSL_malloc(16);
    const long after_openssl = fault::counted;
    auto *r = new (std::nothrow) int[4];
    const long after_new = fault::counted;
    fault::disarm();
    fault::release(p);
    OPENSSL_free(q);
    delete[] r;
    EXPECT_EQ(after_malloc, 1);
    EXPECT_EQ(after_openssl, 2);
    EXPECT_EQ(after_new, 3);
}

TEST_F(AllocationSweep, InitReportsNoMemoryAtEveryAllocation)
{
    const struct {
        const char *name;
        const Maker *make;
    } entries[] = {{"raop_init_with_result", &with_result},
                   {"raop_init", &without_result},
                   {"raop_init_from_keyfile_with_result", &from_keyfile}};
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.name);
        const Maker &make = *entry.make;
        expect_clean(sweep(entry.name, [&make](long n, Outcome &out) { init_scenario(make, n, out); }));
    }
}

TEST_F(AllocationSweep, StartFailsCleanlyAndStartsAgainAtEveryAllocation)
{
    expect_clean(sweep("raop_start", start_scenario));
}

TEST_F(AllocationSweep, DnssdInitReportsNoMemoryAtEveryAllocation)
{
    expect_clean(sweep("dnssd_init", [](long n, Outcome &out) { dnssd_scenario(false, n, out); }));
    expect_clean(sweep("dnssd_init_watching", [](long n, Outcome &out) { dnssd_scenario(true, n, out); }));
}

TEST_F(AllocationSweep, DnssdRegistrationsSurviveEveryAllocationFailing)
{
    expect_clean(sweep("dnssd_register", dnssd_register_scenario));
}

TEST_F(AllocationSweep, StreamSurvivesEveryAllocationFailing)
{
    expect_clean(sweep("stream", stream_scenario, Plan{30s, 400}));
}

// raop_start with a log callback that asks whether the receiver runs on every line: raop_start
// returns, well within the deadline.
TEST_F(AllocationSweep, StartReturnsWhileTheLogCallbackAsksWhetherItRuns)
{
    ExemptHost host;
    raop_callbacks_t callbacks = plain_callbacks(host);
    raop_t *raop = raop_init(2, &callbacks, shared().pem.c_str());
    ASSERT_NE(raop, nullptr);
    raop_set_log_handler(raop, asking_log, raop);
    auto started = std::make_shared<std::promise<int>>();
    std::future<int> result = started->get_future();
    std::thread starter([raop, started] {
        unsigned short port = 0;
        started->set_value(raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr));
    });
    if (result.wait_for(5s) != std::future_status::ready) {
        starter.detach(); // it holds the receiver: both stay behind
        FAIL() << "raop_start did not return: a lock of the library is held while the log callback runs";
    }
    starter.join();
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(raop_is_running(raop), 1);
    raop_destroy(raop);
}

} // namespace
