// SPDX-License-Identifier: MIT
// Compares the due times two receivers fed by one sender logged (their event logs): the timelines
// each sync set (the "timeline" events, at the sync's frame) and the frames both reported (the
// playout lines: each receiver reports the packet that starts a second of RTP time). Receivers on
// one host share CLOCK_MONOTONIC, so receivers in step give a frame one due time.
//   due_compare EVENTS_A.json EVENTS_B.json [--settle-ms MS] [--max-us US] [--min-lines N]
// A sender's sync may arrive with the packets of the same burst: a packet that one receiver
// handed on before it read the sync keeps the timeline before it, while the other receiver has
// the new one. Such a frame passes when each receiver's due time is on one of two successive
// timelines both receivers share. Leaves out what is due within MS (default 2000) of the first
// frame both report, while the clock estimates settle. Prints the figures; exits 0 when at least
// N (default 3) frames have one due time on both, and no difference, of any other frame or of a
// timeline, exceeds US (default 1500); 1 otherwise.
#include "playout_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr double frames_per_ns = 44100 / 1e9;

struct Log {
    std::map<uint32_t, int64_t> playout;  // the stream's playout lines, by frame
    std::map<uint32_t, int64_t> timeline; // the due time each timeline gives its frame
    size_t lines = 0;
};

// The stream with the most playout lines.
Log read_log(const std::string &path)
{
    const std::vector<playout_check::PlayoutLine> lines = playout_check::read_playout_lines(path);
    Log log;
    log.lines = lines.size();
    std::map<int, size_t> counts;
    for (const auto &p : lines)
        counts[p.stream]++;
    int stream = 0;
    for (const auto &[number, count] : counts) {
        if (stream == 0 || count > counts[stream]) stream = number;
    }
    for (const auto &p : lines) {
        if (p.stream == stream) log.playout[p.rtp] = p.due_ns;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"timeline\"") == std::string::npos) continue;
        const auto number = playout_check::json_number(line, "stream"),
                   rtp = playout_check::json_number(line, "rtp"),
                   due = playout_check::json_number(line, "due_ns");
        if (number && rtp && due && *number == stream) log.timeline[static_cast<uint32_t>(*rtp)] = *due;
    }
    return log;
}

// Where timeline (rtp, due) puts frame `frame`, at the nominal rate.
int64_t on_timeline(uint32_t rtp, int64_t due, uint32_t frame)
{
    return due + std::llround(static_cast<double>(static_cast<int32_t>(frame - rtp)) / frames_per_ns);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr,
                     "usage: due_compare EVENTS_A EVENTS_B [--settle-ms MS] [--max-us US] [--min-lines N]\n");
        return 2;
    }
    double settle_ms = 2000, max_us = 1500;
    size_t min_lines = 3;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--settle-ms") {
            settle_ms = std::atof(argv[i + 1]);
        } else if (option == "--max-us") {
            max_us = std::atof(argv[i + 1]);
        } else if (option == "--min-lines") {
            min_lines = static_cast<size_t>(std::atol(argv[i + 1]));
        } else {
            std::fprintf(stderr, "due_compare: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    const auto max_ns = static_cast<int64_t>(max_us * 1e3);
    const Log a = read_log(argv[1]);
    const Log b = read_log(argv[2]);

    // The frames both report, in the order they are due.
    std::vector<std::pair<int64_t, uint32_t>> both;
    for (const auto &[rtp, due_a] : a.playout) {
        if (b.playout.count(rtp)) both.emplace_back(due_a, rtp);
    }
    std::sort(both.begin(), both.end());
    std::printf(
        "due_compare: %zu and %zu playout lines, %zu frames reported by both, %zu and %zu timelines\n",
        a.lines, b.lines, both.size(), a.timeline.size(), b.timeline.size());
    if (both.empty()) {
        std::printf("due_compare: no frame to compare\n");
        return 1;
    }
    const int64_t settled = both.front().first + static_cast<int64_t>(settle_ms * 1e6);
    bool ok = true;

    // The timelines both receivers set, in the order they are due; each must agree.
    std::vector<std::pair<int64_t, uint32_t>> shared; // A's due time, frame
    for (const auto &[rtp, due_a] : a.timeline) {
        const auto it = b.timeline.find(rtp);
        if (it == b.timeline.end()) continue;
        shared.emplace_back(due_a, rtp);
        if (due_a < settled) continue;
        const int64_t difference = it->second - due_a;
        if (std::llabs(difference) > max_ns) {
            std::printf("due_compare: the timelines set at frame %u differ by %+.1f us\n", rtp,
                        static_cast<double>(difference) / 1e3);
            ok = false;
        }
    }
    std::sort(shared.begin(), shared.end());
    // The shared timeline (by its place in `shared`) that puts `frame` at `due`, if one does.
    auto timeline_of = [&](const Log &log, uint32_t frame, int64_t due) -> std::optional<size_t> {
        for (size_t i = 0; i < shared.size(); i++) {
            const uint32_t rtp = shared[i].second;
            if (std::llabs(on_timeline(rtp, log.timeline.at(rtp), frame) - due) <= max_ns) return i;
        }
        return std::nullopt;
    };

    size_t compared = 0, across = 0;
    int64_t worst = 0;
    std::printf("due_compare: B - A (us):");
    for (const auto &[due_a, rtp] : both) {
        if (due_a < settled) continue;
        compared++;
        const int64_t due_b = b.playout.at(rtp);
        const int64_t difference = due_b - due_a;
        std::printf(" %+.1f", static_cast<double>(difference) / 1e3);
        if (std::llabs(difference) > max_ns) {
            const auto on_a = timeline_of(a, rtp, due_a), on_b = timeline_of(b, rtp, due_b);
            if (on_a && on_b && (*on_a + 1 == *on_b || *on_b + 1 == *on_a)) {
                across++;
                std::printf("(frame %u: either side of the timeline set at frame %u)", rtp,
                            shared[std::max(*on_a, *on_b)].second);
                continue;
            }
            std::printf("(frame %u: OFF)", rtp);
            ok = false;
        }
        if (std::llabs(difference) > std::llabs(worst)) worst = difference;
    }
    std::printf("\ndue_compare: %zu frames compared, %zu of them handed on either side of a new timeline; "
                "otherwise worst %+.1f us (bound %.0f us)\n",
                compared, across, static_cast<double>(worst) / 1e3, max_us);
    if (compared - across < min_lines) {
        std::printf("due_compare: fewer than %zu frames with one due time after %.0f ms of settling\n",
                    min_lines, settle_ms);
        return 1;
    }
    return ok ? 0 : 1;
}
