// SPDX-License-Identifier: MIT
// Compares when raop-receiver says frames are due (the "playout" lines of its event log) with when
// the sender meant them to be heard: from raop-send's --timeline, or from the sync packets a
// sender sent (as sync_capture records them). Header-only, for the timing tests and timing_check.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace playout_check
{

struct PlayoutLine {
    int stream = 0;
    uint32_t rtp = 0;
    int64_t due_ns = 0;
    bool has_sync_error = false;
    int64_t sync_error_us = 0;
};

// The number after "name": in a JSON line, if there is one.
inline std::optional<long long> json_number(const std::string &line, const std::string &name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const char *start = line.c_str() + at + key.size();
    char *end = nullptr;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start) return std::nullopt;
    return value;
}

inline std::vector<PlayoutLine> read_playout_lines(const std::string &path)
{
    std::vector<PlayoutLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"playout\"") == std::string::npos) continue;
        const auto stream = json_number(line, "stream"), rtp = json_number(line, "rtp"),
                   due = json_number(line, "due_ns"), error = json_number(line, "sync_error_us");
        if (!stream || !rtp || !due) continue;
        PlayoutLine p;
        p.stream = static_cast<int>(*stream);
        p.rtp = static_cast<uint32_t>(*rtp);
        p.due_ns = *due;
        p.has_sync_error = error.has_value();
        p.sync_error_us = error.value_or(0);
        lines.push_back(p);
    }
    return lines;
}

// When the sender meant frame `rtp` to be heard, on this host's CLOCK_MONOTONIC.
class Truth
{
  public:
    virtual ~Truth() = default;
    virtual std::optional<int64_t> due_ns(uint32_t rtp) const = 0;
    // Of the times the sender gave frame `rtp` from its sending until its playing, the one
    // closest to `said_ns`; a sender that states one timeline gives due_ns.
    virtual std::optional<int64_t> nearest_due_ns(uint32_t rtp, int64_t said_ns) const
    {
        (void)said_ns;
        return due_ns(rtp);
    }
};

// raop-send's --timeline: "RTP_TIMESTAMP DUE_NS" per packet, in stream order.
class TimelineTruth final : public Truth
{
  public:
    explicit TimelineTruth(const std::string &path)
    {
        std::ifstream in(path);
        uint32_t rtp;
        long long due;
        while (in >> rtp >> due) {
            rtp_.push_back(rtp);
            due_.push_back(due);
        }
    }
    size_t size() const { return rtp_.size(); }

    // Between two lines the frames are spaced evenly (the sender's clock may drift).
    std::optional<int64_t> due_ns(uint32_t rtp) const override
    {
        if (rtp_.size() < 2) return std::nullopt;
        const uint32_t since = rtp - rtp_.front();
        const uint32_t span = rtp_.back() - rtp_.front();
        if (since > span) return std::nullopt;
        size_t i = static_cast<size_t>(
            std::upper_bound(rtp_.begin(), rtp_.end(), rtp,
                             [&](uint32_t a, uint32_t b) { return a - rtp_.front() < b - rtp_.front(); }) -
            rtp_.begin());
        i = std::clamp<size_t>(i, 1, rtp_.size() - 1);
        const double frames = static_cast<double>(rtp - rtp_[i - 1]);
        const double per_frame =
            static_cast<double>(due_[i] - due_[i - 1]) / static_cast<double>(rtp_[i] - rtp_[i - 1]);
        return due_[i - 1] + std::llround(frames * per_frame);
    }

  private:
    std::vector<uint32_t> rtp_;
    std::vector<int64_t> due_;
};

// Sync packets as sync_capture wrote them: "ARRIVAL_MONOTONIC_NS DST_PORT RTP_NOW NTP_NOW RTP_NEXT"
// (NTP_NOW the 64-bit NTP time as a number). The sender's clock is related to this host's by the
// largest difference between a sync's time and its arrival (on loopback, the packet's delay is
// small), and frame T is due at ntp_now + (T - rtp_now) / 44100 of the sync in force for it.
class SyncTruth final : public Truth
{
  public:
    struct Sync {
        int64_t arrival_ns;
        int port;
        uint32_t rtp_now;
        int64_t ntp_ns;
        uint32_t rtp_next;
    };

    // `near_rtp`, `first_due_ns` and `last_due_ns`: a frame of the stream and the span of its due
    // times, which tell its syncs from those of other streams on this host.
    SyncTruth(const std::string &path, uint32_t near_rtp, int64_t first_due_ns, int64_t last_due_ns)
    {
        std::ifstream in(path);
        std::map<int, std::vector<Sync>> by_port;
        long long arrival;
        int port;
        uint32_t rtp_now, rtp_next;
        unsigned long long ntp;
        while (in >> arrival >> port >> rtp_now >> ntp >> rtp_next) {
            const int64_t ns = static_cast<int64_t>(ntp >> 32) * 1'000'000'000 +
                               static_cast<int64_t>(((ntp & 0xffffffffull) * 1'000'000'000ull) >> 32);
            by_port[port].push_back({arrival, port, rtp_now, ns, rtp_next});
        }
        // The stream's syncs have timestamps near its own and arrive while it plays (a sender
        // that starts its timestamps at the same place for every stream sends those of an
        // earlier stream at another time); the port with the most such syncs is the stream's.
        size_t best = 0;
        for (auto &[p, list] : by_port) {
            size_t count = 0;
            for (const Sync &sync : list) {
                if (std::abs(static_cast<int32_t>(near_rtp - sync.rtp_now)) <= 44100 * 60 &&
                    sync.arrival_ns >= first_due_ns - 10'000'000'000 && sync.arrival_ns <= last_due_ns)
                    count++;
            }
            if (count > best) {
                best = count;
                syncs_ = list;
            }
        }
        if (syncs_.empty()) return;
        // A sync leaves at about its own time and arrives after a delay: the sender's clock
        // minus this host's is at least each difference, and the largest is the closest.
        offset_ns_ = syncs_.front().ntp_ns - syncs_.front().arrival_ns;
        for (const Sync &s : syncs_)
            offset_ns_ = std::max(offset_ns_, s.ntp_ns - s.arrival_ns);
        // A sender on this host whose NTP clock is CLOCK_MONOTONIC from the NTP epoch (PulseAudio
        // and PipeWire run theirs so) is known exactly: each sync arrives within a few ms after
        // its own time on that clock. The largest difference would take the fastest sync's way
        // here (tens of us) for part of the offset.
        constexpr int64_t ntp_epoch_ns = 2'208'988'800'000'000'000;
        exact_ = std::all_of(syncs_.begin(), syncs_.end(), [](const Sync &s) {
            const int64_t way = s.arrival_ns - (s.ntp_ns - ntp_epoch_ns);
            return way >= 0 && way <= 10'000'000;
        });
        if (exact_) offset_ns_ = ntp_epoch_ns;
    }
    size_t size() const { return syncs_.size(); }
    // Whether the sender's clock is this host's CLOCK_MONOTONIC (from the NTP epoch).
    bool exact() const { return exact_; }
    const std::vector<Sync> &syncs() const { return syncs_; }

    // The sync in force for a frame is the last one at or before it on the timeline (a sender's
    // syncs need not agree with each other: PipeWire's drift from one to the next); before the
    // first, the first.
    std::optional<int64_t> due_ns(uint32_t rtp) const override
    {
        if (syncs_.empty()) return std::nullopt;
        const Sync *best = nullptr;
        for (const Sync &s : syncs_) {
            const int32_t ahead = static_cast<int32_t>(rtp - s.rtp_now);
            if (ahead >= 0 && (!best || ahead < static_cast<int32_t>(rtp - best->rtp_now))) best = &s;
        }
        if (!best) best = &syncs_.front();
        return from(*best, rtp);
    }

    // A sender whose own timeline slips (PulseAudio and PipeWire on a busy machine, by
    // milliseconds from one sync to the next) gives a frame one time when it sends it and
    // another by the time it is heard: the syncs from the last one sent before the frame (its
    // rtp_next at or before the frame) to the one in force for it all stated the sender's mind.
    // A receiver that hands a frame on as it arrives can only know the first of them.
    std::optional<int64_t> nearest_due_ns(uint32_t rtp, int64_t said_ns) const override
    {
        if (syncs_.empty()) return std::nullopt;
        const Sync *sent = nullptr, *heard = nullptr;
        for (const Sync &s : syncs_) {
            if (static_cast<int32_t>(rtp - s.rtp_next) >= 0 &&
                (!sent || static_cast<int32_t>(s.rtp_now - sent->rtp_now) > 0))
                sent = &s;
            if (static_cast<int32_t>(rtp - s.rtp_now) >= 0 &&
                (!heard || static_cast<int32_t>(s.rtp_now - heard->rtp_now) > 0))
                heard = &s;
        }
        if (!heard) return due_ns(rtp);
        if (!sent) sent = heard;
        std::optional<int64_t> nearest;
        for (const Sync &s : syncs_) {
            if (static_cast<int32_t>(s.rtp_now - sent->rtp_now) < 0 ||
                static_cast<int32_t>(heard->rtp_now - s.rtp_now) < 0)
                continue;
            const int64_t due = from(s, rtp);
            if (!nearest || std::llabs(due - said_ns) < std::llabs(*nearest - said_ns)) nearest = due;
        }
        return nearest;
    }

  private:
    int64_t from(const Sync &s, uint32_t rtp) const
    {
        const double frames = static_cast<double>(static_cast<int32_t>(rtp - s.rtp_now));
        return s.ntp_ns + std::llround(frames * 1e9 / 44100) - offset_ns_;
    }

    std::vector<Sync> syncs_;
    int64_t offset_ns_ = 0;
    bool exact_ = false;
};

struct Errors {
    size_t count = 0;       // playout lines compared
    size_t unmatched = 0;   // lines whose frame the truth does not cover
    int64_t p99_abs_ns = 0; // of |receiver's due time - sender's intended time|
    int64_t max_abs_ns = 0;
    int64_t median_ns = 0; // signed
};

// The errors of `stream`'s playout lines, leaving out those due within `settle_ns` of its first;
// with `nearest`, against the nearest of the times the sender gave each frame (nearest_due_ns).
inline Errors compare(const std::vector<PlayoutLine> &lines, int stream, const Truth &truth,
                      int64_t settle_ns, int64_t shift_ns = 0, bool nearest = false)
{
    Errors e;
    std::vector<int64_t> errors;
    std::optional<int64_t> first;
    for (const PlayoutLine &p : lines) {
        if (p.stream != stream) continue;
        if (!first) first = p.due_ns;
        if (p.due_ns - *first < settle_ns) continue;
        const auto due = nearest ? truth.nearest_due_ns(p.rtp, p.due_ns + shift_ns) : truth.due_ns(p.rtp);
        if (!due) {
            e.unmatched++;
            continue;
        }
        errors.push_back(p.due_ns + shift_ns - *due);
    }
    e.count = errors.size();
    if (errors.empty()) return e;
    std::vector<int64_t> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    e.median_ns = sorted[sorted.size() / 2];
    std::vector<int64_t> abs_errors;
    for (int64_t v : errors)
        abs_errors.push_back(std::llabs(v));
    std::sort(abs_errors.begin(), abs_errors.end());
    e.max_abs_ns = abs_errors.back();
    e.p99_abs_ns = abs_errors[std::min(
        abs_errors.size() - 1,
        static_cast<size_t>(std::ceil(0.99 * static_cast<double>(abs_errors.size()))) - 1)];
    return e;
}

} // namespace playout_check
