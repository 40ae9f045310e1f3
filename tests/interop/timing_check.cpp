// SPDX-License-Identifier: MIT
// Checks raop-receiver's playout lines against when the sender meant the frames to be heard:
//   timing_check EVENTS.json (--timeline FILE | --syncs FILE) [--stream N] [--settle-ms MS]
//                [--p99-us US] [--max-us US] [--min-lines N]
// Prints the figures; exits 0 when at least N lines (default 3) were compared and the errors are
// within the bounds (defaults: p99 250 us, max 1000 us, after 2000 ms of settling), 1 otherwise.
// Against sync packets, the figures are given against the sync in force for each frame, and the
// bounds hold against the nearest of the syncs from the frame's sending to its playing (a sender
// whose timeline slips tells a receiver that hands frames on as they come a time it revises later).
// --stream 0 (the default) takes the stream with the most playout lines.
#include "playout_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    using namespace playout_check;
    if (argc < 4) {
        std::fprintf(stderr, "usage: timing_check EVENTS (--timeline FILE | --syncs FILE) [options]\n");
        return 2;
    }
    const std::string events = argv[1];
    std::string timeline, syncs;
    int stream = 0;
    double settle_ms = 2000, p99_us = 250, max_us = 1000;
    size_t min_lines = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--timeline") {
            timeline = value;
        } else if (option == "--syncs") {
            syncs = value;
        } else if (option == "--stream") {
            stream = std::atoi(value);
        } else if (option == "--settle-ms") {
            settle_ms = std::atof(value);
        } else if (option == "--p99-us") {
            p99_us = std::atof(value);
        } else if (option == "--max-us") {
            max_us = std::atof(value);
        } else if (option == "--min-lines") {
            min_lines = static_cast<size_t>(std::atol(value));
        } else {
            std::fprintf(stderr, "timing_check: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    const std::vector<PlayoutLine> lines = read_playout_lines(events);
    if (stream == 0) {
        std::map<int, size_t> counts;
        for (const PlayoutLine &p : lines)
            counts[p.stream]++;
        for (const auto &[number, count] : counts) {
            if (stream == 0 || count > counts[stream]) stream = number;
        }
    }
    std::unique_ptr<Truth> truth;
    if (!timeline.empty()) {
        truth = std::make_unique<TimelineTruth>(timeline);
    } else {
        uint32_t near = 0;
        int64_t first = 0, last = 0;
        for (const PlayoutLine &p : lines) {
            if (p.stream != stream) continue;
            if (first == 0) {
                near = p.rtp;
                first = p.due_ns;
            }
            last = p.due_ns;
        }
        auto from_syncs = std::make_unique<SyncTruth>(syncs, near, first, last);
        std::printf("timing_check: %zu sync packets of the stream%s\n", from_syncs->size(),
                    from_syncs->exact() ? " (the sender's clock: this host's CLOCK_MONOTONIC)" : "");
        truth = std::move(from_syncs);
    }
    const int64_t settle_ns = static_cast<int64_t>(settle_ms * 1e6);
    auto print = [&](const Errors &e, const char *against) {
        std::printf("timing_check: stream %d: %zu playout lines compared (%zu outside the sender's times) "
                    "against %s, error median %+.1f us, p99 %.1f us, max %.1f us\n",
                    stream, e.count, e.unmatched, against, static_cast<double>(e.median_ns) / 1e3,
                    static_cast<double>(e.p99_abs_ns) / 1e3, static_cast<double>(e.max_abs_ns) / 1e3);
    };
    Errors e = compare(lines, stream, *truth, settle_ns);
    print(e, timeline.empty() ? "the sync in force" : "the sender's timeline");
    if (timeline.empty()) {
        // The bounds hold against what the sender said of each frame by the time it was heard.
        e = compare(lines, stream, *truth, settle_ns, 0, true);
        print(e, "the nearest sync from sending to playing");
    }
    if (e.count < min_lines) {
        std::printf("timing_check: fewer than %zu lines to compare\n", min_lines);
        return 1;
    }
    if (static_cast<double>(e.p99_abs_ns) > p99_us * 1e3 ||
        static_cast<double>(e.max_abs_ns) > max_us * 1e3) {
        std::printf("timing_check: beyond the bounds (p99 %.0f us, max %.0f us)\n", p99_us, max_us);
        return 1;
    }
    return 0;
}
