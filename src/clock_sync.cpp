// SPDX-License-Identifier: MIT
// clock_sync: the sender's clock against CLOCK_MONOTONIC, and the stream's RTP time against the
// sender's clock.
//
// The estimate. Each timing reply bounds the offset (sender clock - monotonic clock) from both
// sides: the request cannot arrive before it was sent, so offset <= t2 - t1, and the reply cannot
// arrive before it was sent, so offset >= t3 - t4. A reply whose leg was fast gives a tight bound,
// whatever the other leg did, so the bounds of many replies squeeze the offset far closer than any
// single reply's round trip. With the sender's clock running at another rate the offset is a line,
// offset(M) = a + b * (M - now), and every bound cuts the plane of (a, b) in half: what is left
// is the set of lines that all the bounds allow, a convex polygon that holds the true line. The
// estimate's slope is the mean slope of the lines the polygon holds (each slope weighted by the
// width of offsets it leaves and by how common a clock that fast is); a slope chosen for the
// widest band between the bounds instead leans towards slopes that move the line away from the
// few tightest bounds, by 1 to 2 ppm over minutes. Its offset is the middle of the band the bounds
// leave at that slope, between the tightest bound of each leg, as a leg's least delay is taken to
// be the other's: the mean offset of the polygon would reach towards the leg with fewer fast
// replies. Only the vertices of the bounds' convex hulls cut the polygon, a few dozen of
// thousands. When one leg is far quieter than the other (a sender that holds its replies back,
// a link loaded one way) the polygon is as wide as the loud leg's least delay while the quiet leg
// alone knows the line well: then the slope comes from the legs' delays as a likelihood, and the
// offset from both legs' floors (refine_asymmetric). Bounds that allow no line at all (a
// sender's clock that wanders) leave the line with the widest (least negative) band. Without
// replies, the sync packets' arrival times give lower bounds only (each was sent no later than it
// arrived, at its ntp_now); then the line is the one lying closest above them. The slopes lie
// within the rates hardware clocks are seen to run off by (clock_sync::max_rate); a sender
// further off is followed at the edge of the search and told (clock_sync_stats::rate_beyond_range).
#include "clock_sync.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace clock_sync_wire
{

int64_t ntp_to_ns(uint64_t ntp)
{
    const uint64_t seconds = ntp >> 32;
    const uint64_t fraction = ntp & 0xffffffffu;
    return static_cast<int64_t>(seconds * 1'000'000'000u + ((fraction * 1'000'000'000u) >> 32));
}

uint64_t ns_to_ntp(int64_t ns)
{
    const auto value = static_cast<uint64_t>(ns);
    const uint64_t seconds = value / 1'000'000'000u;
    const uint64_t rest = value % 1'000'000'000u;
    return (seconds << 32) | ((rest << 32) / 1'000'000'000u);
}

} // namespace clock_sync_wire

namespace
{

using namespace clock_sync_wire;

constexpr int64_t window_ns = 300'000'000'000;       // samples older than this are dropped,
constexpr int64_t trim_slack_ns = window_ns / 8;     // in batches this long
constexpr size_t max_bounds = 2048;                  // per kind
constexpr int64_t max_round_trip_ns = 2'000'000'000; // a reply slower than this is not used
constexpr double inconsistent_ns = 50e6;             // a reply this far off the estimate restarts it
constexpr int64_t moved_ns = 5'000'000;              // a sync this far off the timeline is a jump
// Slopes searched: the rates followed with 1% to spare, so that a sender at their edge is followed
// by a slope within the search and only one further off is told beyond them.
constexpr double search_rate = clock_sync::max_rate * 1.01;
// Without replies, with 10% to spare: the slope of sync arrivals wavers by tens of ppm.
constexpr double sync_search_rate = clock_sync::max_rate * 1.1;
constexpr double rate_price_ns = 1e9; // 1 ppm of slope costs 1 us of band width
// Each step of a search keeps two thirds of the slopes: 52 narrow the range searched to 3e-6 ppm.
constexpr int search_steps = 52;
constexpr double rate_prior = 100e-6; // how far senders' clocks commonly run off (one sigma)
// The rates of common clocks: the prior's five sigma, where its weight falls to e^-12.5.
constexpr double common_rate = 5 * rate_prior;
// Without replies a slope beyond the common ones costs this much more band width per ppm, so that
// the arrivals of the first seconds, whose slope is as noisy as their delays, do not reach for
// one: it takes about 20 s of arrivals that all lean that way.
constexpr double uncommon_rate_price_ns = 10e9;
// A slope this close to the edge of the search is at it.
constexpr double edge_slack = 1e-9;
// Without replies a slope at the edge tells a sender beyond the range once the arrivals span this.
constexpr int64_t sync_evidence_ns = 60'000'000'000;
constexpr int slope_samples = 32;
// Legs whose delays above their least differ by more than asymmetric_from times (one a quiet
// path, the other a jittered one) take the slope more and more from the delays' likelihood, fully
// at asymmetric_full times.
constexpr double asymmetric_from = 2, asymmetric_full = 8;
constexpr int likelihood_rounds = 3, likelihood_steps = 40;

uint32_t read32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t read64(const unsigned char *p)
{
    return (uint64_t{read32(p)} << 32) | read32(p + 4);
}

void write64(unsigned char *p, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// Frames to sender ns.
double frames_ns(int64_t frames, uint32_t sample_rate)
{
    return static_cast<double>(frames) * 1e9 / sample_rate;
}

// The largest of value - b * (at - ref) (lower bounds) or the smallest (upper bounds).
template <typename Bounds> double envelope(const Bounds &bounds, double b, int64_t ref, bool upper)
{
    double result =
        upper ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const auto &x : bounds) {
        double v = x.value - b * static_cast<double>(x.at - ref);
        result = upper ? std::min(result, v) : std::max(result, v);
    }
    return result;
}

// A line as its offset at the reference time (ns) and slope.
struct line {
    double a;
    double b;
};

// Keeps the part of the convex polygon `poly` where a + b * x <= v (`upper`) or >= v.
void clip(std::vector<line> &poly, std::vector<line> &scratch, double x, double v, bool upper)
{
    auto outside = [&](const line &p) { return upper ? p.a + p.b * x - v : v - p.a - p.b * x; };
    scratch.clear();
    for (size_t i = 0; i < poly.size(); i++) {
        const line &p = poly[i], &q = poly[(i + 1) % poly.size()];
        const double fp = outside(p), fq = outside(q);
        if (fp <= 0) scratch.push_back(p);
        if ((fp < 0 && fq > 0) || (fp > 0 && fq < 0)) {
            const double t = fp / (fp - fq);
            scratch.push_back({p.a + t * (q.a - p.a), p.b + t * (q.b - p.b)});
        }
    }
    poly.swap(scratch);
}

// The mean line of those the polygon `poly` holds, each slope weighted by how common a clock
// that fast is (a normal spread of rate_prior) and by the width of offsets the bounds leave it.
// Nothing when the polygon has no width.
template <typename Bounds>
std::optional<line> posterior_mean(const Bounds &uppers, const Bounds &lowers, int64_t ref,
                                   const std::vector<line> &poly)
{
    double b_lo = search_rate, b_hi = -search_rate;
    for (const auto &p : poly) {
        b_lo = std::min(b_lo, p.b);
        b_hi = std::max(b_hi, p.b);
    }
    // Sampled where the prior leaves the lines any weight, so that the samples lie as close as the
    // prior needs however wide the polygon: out to where it falls e^-12.5 below its largest in the
    // polygon (at the slope nearest zero).
    const double nearest = std::clamp(0.0, b_lo, b_hi);
    const double reach = std::sqrt(nearest * nearest + common_rate * common_rate);
    b_lo = std::max(b_lo, -reach);
    b_hi = std::min(b_hi, reach);
    double sum_w = 0, sum_a = 0, sum_b = 0;
    for (int k = 0; k <= slope_samples; k++) {
        const double b = b_lo + (b_hi - b_lo) * k / slope_samples;
        const double hi = envelope(uppers, b, ref, true), lo = envelope(lowers, b, ref, false);
        if (hi <= lo) continue;
        double w = (hi - lo) * std::exp(-0.5 * (b / rate_prior) * (b / rate_prior));
        if (k == 0 || k == slope_samples) w /= 2;
        sum_w += w;
        sum_a += w * (hi + lo) / 2;
        sum_b += w * b;
    }
    if (!(sum_w > 0)) return std::nullopt;
    return line{sum_a / sum_w, sum_b / sum_w};
}

// How far a leg's least delay (at slope b) lies above the least it could have, on average: the
// mean gap between its least gap_samples + 1 delays, which whatever the delays' spread near
// their least (flat or falling off) is what n samples leave above it.
constexpr int gap_samples = 4;
template <typename Bounds> double least_gap(const Bounds &bounds, double b, int64_t ref, bool upper)
{
    std::array<double, gap_samples + 1> least;
    least.fill(std::numeric_limits<double>::infinity());
    for (const auto &x : bounds) {
        const double v = x.value - b * static_cast<double>(x.at - ref);
        double delay = upper ? v : -v; // up to the leg's (unknown) floor
        if (delay >= least.back()) continue;
        size_t i = least.size() - 1;
        for (; i > 0 && least[i - 1] > delay; i--)
            least[i] = least[i - 1];
        least[i] = delay;
    }
    const size_t n = std::min(bounds.size(), least.size());
    if (n < 2) return 0;
    return (least[n - 1] - least[0]) / static_cast<double>(n - 1);
}

// The slope in [lo, hi] that minimises the convex function `cost`.
template <typename Cost>
double minimise(Cost cost, double lo = -search_rate, double hi = search_rate, int steps = search_steps)
{
    for (int i = 0; i < steps; i++) {
        double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (cost(m1) <= cost(m2)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    return (lo + hi) / 2;
}

} // namespace

int64_t clock_sync_mapping::due(uint32_t frame) const
{
    const auto frames = static_cast<int32_t>(frame - rtp);
    if (has_before && frames < 0) {
        const auto since_before = static_cast<int32_t>(frame - before_rtp);
        if (since_before >= 0) return before_due_ns + std::llround(since_before * ns_per_frame);
    }
    return due_ns + std::llround(frames * ns_per_frame);
}

double clock_sync_mapping::position(int64_t time_ns) const
{
    return static_cast<double>(time_ns - due_ns) / ns_per_frame;
}

clock_sync::clock_sync(uint32_t sample_rate) : sample_rate_(sample_rate ? sample_rate : 44100) {}

void clock_sync::restart()
{
    synced_ = false;
    has_before_ = false;
    syncs_ = 0;
    latency_ = 0;
    sync_lower_.clear();
    if (!from_replies_) have_estimate_ = false;
    requests_since_start_ = 0;
    next_request_ns_ = 0;
}

clock_sync::jump clock_sync::on_sync_packet(const unsigned char *packet, size_t length, int64_t arrival_ns)
{
    if (length < sync_length || (packet[1] & 0x7f) != type_sync) return jump::none;
    return on_sync(read32(packet + 4), read64(packet + 8), read32(packet + 16), (packet[0] & 0x10) != 0,
                   arrival_ns);
}

clock_sync::jump clock_sync::on_sync(uint32_t rtp_now, uint64_t ntp_now, uint32_t rtp_next, bool extension,
                                     int64_t arrival_ns)
{
    const int64_t ntp_ns = ntp_to_ns(ntp_now);
    jump result = jump::none;
    if (!synced_) {
        result = jump::first;
    } else if (extension) {
        result = jump::extension;
    } else {
        const auto frames = static_cast<int32_t>(rtp_now - anchor_rtp_);
        const double expected = static_cast<double>(anchor_ntp_ns_) + frames_ns(frames, sample_rate_);
        if (std::fabs(expected - static_cast<double>(ntp_ns)) > moved_ns) result = jump::moved;
    }
    // A timeline that jumped may come with a sender clock that jumped too: its old arrival
    // samples no longer hold.
    if (result == jump::extension || result == jump::moved) sync_lower_.clear();
    // A sync on the timeline, or one that moves it, takes over from its own frame on.
    has_before_ = result == jump::none || result == jump::moved;
    before_rtp_ = anchor_rtp_;
    before_ntp_ns_ = anchor_ntp_ns_;
    synced_ = true;
    anchor_rtp_ = rtp_now;
    anchor_ntp_ns_ = ntp_ns;
    latency_ = rtp_next - rtp_now;
    syncs_++;
    add_sync_arrival(ntp_ns, arrival_ns);
    return result;
}

void clock_sync::timing_request(int64_t now_ns, std::array<unsigned char, 32> &out)
{
    uint64_t transmit = ns_to_ntp(now_ns);
    if (transmit <= last_transmit_) transmit = last_transmit_ + 1; // every request tells apart
    last_transmit_ = transmit;
    outstanding_[next_slot_] = {transmit, now_ns};
    next_slot_ = (next_slot_ + 1) % outstanding_.size();

    out.fill(0);
    out[0] = 0x80;
    out[1] = 0x80 | type_timing_request;
    out[2] = 0x00;
    out[3] = 0x07;
    write64(out.data() + 24, transmit);

    if (requests_since_start_++ == 0) first_request_ns_ = now_ns;
    next_request_ns_ = now_ns + request_interval(now_ns - first_request_ns_);
}

int64_t clock_sync::request_interval(int64_t since_start_ns) const
{
    // The shortest interval allowed so long after the start.
    int64_t shortest = std::end(request_floor)[-1].interval_ns;
    for (const request_step &step : request_floor) {
        if (since_start_ns < step.until_ns) {
            shortest = step.interval_ns;
            break;
        }
    }
    if (requests_since_start_ <= request_burst) return shortest;
    // No replies (yet), or bounds that leave no doubt (or no line at all, which more of them
    // would not mend): the slow pace.
    if (!from_replies_ || !have_estimate_ || !(spread_ns_ > 0)) return request_slow_interval_ns;
    // The offsets the bounds allow narrow with every reply as long as the fastest legs keep
    // coming: ask often while they are wider than aimed at, and less often (the square of the
    // ratio) once they are narrower. Clamped while a double: for a spread of a nanosecond or
    // less the square is beyond what an int64_t holds.
    const double ratio = request_spread_ns / spread_ns_;
    const double interval = static_cast<double>(request_slow_interval_ns) * ratio * ratio;
    return static_cast<int64_t>(
        std::clamp(interval, static_cast<double>(shortest), static_cast<double>(request_slow_interval_ns)));
}

bool clock_sync::on_timing_packet(const unsigned char *packet, size_t length, int64_t arrival_ns)
{
    if (length < timing_length || (packet[1] & 0x7f) != type_timing_reply) return false;
    const uint64_t origin = read64(packet + 8);
    if (origin == 0) return false;
    auto match = std::find_if(outstanding_.begin(), outstanding_.end(),
                              [origin](const request &r) { return r.transmit == origin; });
    if (match == outstanding_.end()) return false;
    const int64_t t1 = match->sent_ns;
    *match = {};
    const uint64_t receive = read64(packet + 16), transmit = read64(packet + 24);
    if (receive == 0 || transmit == 0 || transmit < receive) return false;
    const int64_t t2 = ntp_to_ns(receive), t3 = ntp_to_ns(transmit), t4 = arrival_ns;
    // The sender's hold (t3 - t2) is measured on its own clock: allow for its rate.
    if (t4 < t1 || t4 - t1 > max_round_trip_ns ||
        t3 - t2 > t4 - t1 + static_cast<int64_t>(static_cast<double>(t4 - t1) * search_rate) + 1000)
        return false;
    add_reply(t1, t2, t3, t4);
    return true;
}

bool clock_sync::bound_set::add(const bound &b)
{
    if (points_.empty() || b.at >= points_.back().at) {
        if (points_.empty()) origin_ = b.at;
        points_.push_back(b);
        push_hull(b);
        sum_value_ += b.value;
        sum_at_ += static_cast<double>(b.at - origin_);
    } else {
        // A reply overtook an earlier one.
        auto later = std::upper_bound(points_.begin(), points_.end(), b.at,
                                      [](int64_t at, const bound &x) { return at < x.at; });
        points_.insert(later, b);
        rebuild();
    }
    const int64_t newest = points_.back().at;
    if (newest - points_.front().at <= window_ns + trim_slack_ns && points_.size() <= max_bounds)
        return false;
    while (!points_.empty() &&
           (newest - points_.front().at > window_ns || points_.size() > max_bounds - max_bounds / 8))
        points_.pop_front();
    rebuild();
    return true;
}

void clock_sync::bound_set::clear()
{
    points_.clear();
    hull_.clear();
    sum_value_ = 0;
    sum_at_ = 0;
}

double clock_sync::bound_set::mean_value() const
{
    return sum_value_ / static_cast<double>(points_.size());
}

double clock_sync::bound_set::mean_at(int64_t ref) const
{
    return sum_at_ / static_cast<double>(points_.size()) + static_cast<double>(origin_ - ref);
}

void clock_sync::bound_set::push_hull(const bound &b)
{
    // > 0 when o, p, q turn counter-clockwise (time to the right, value up): the lower hull
    // turns only that way, the upper hull only the other.
    auto turn = [](const bound &o, const bound &p, const bound &q) {
        return static_cast<double>(p.at - o.at) * (q.value - o.value) -
               (p.value - o.value) * static_cast<double>(q.at - o.at);
    };
    while (hull_.size() >= 2) {
        const double t = turn(hull_[hull_.size() - 2], hull_.back(), b);
        if (upper_ ? t > 0 : t < 0) break;
        hull_.pop_back();
    }
    hull_.push_back(b);
}

void clock_sync::bound_set::rebuild()
{
    hull_.clear();
    sum_value_ = 0;
    sum_at_ = 0;
    origin_ = points_.empty() ? 0 : points_.front().at;
    for (const bound &b : points_) {
        push_hull(b);
        sum_value_ += b.value;
        sum_at_ += static_cast<double>(b.at - origin_);
    }
}

void clock_sync::add_reply(int64_t t1, int64_t t2, int64_t t3, int64_t t4)
{
    if (!have_base_) {
        have_base_ = true;
        base_ = t2 - t1;
    }
    const double upper = static_cast<double>(t2 - t1 - base_);
    const double lower = static_cast<double>(t3 - t4 - base_);
    if (have_estimate_ && from_replies_) {
        const double predicted = offset_ + rate_ * static_cast<double>(t4 - ref_);
        if (upper < predicted - inconsistent_ns || lower > predicted + inconsistent_ns) {
            // The sender's clock jumped: what was learnt of it no longer holds.
            upper_.clear();
            lower_.clear();
            rtts_.clear();
        }
    }
    const int64_t rtt = std::max<int64_t>(0, (t4 - t1) - (t3 - t2));
    bool dropped = upper_.add({t1, upper});
    dropped = lower_.add({t4, lower}) || dropped;
    rtts_.emplace_back(t1, rtt);
    if (dropped || best_rtt_ < 0) {
        while (!rtts_.empty() && rtts_.front().first < upper_.points().front().at)
            rtts_.pop_front();
        best_rtt_ = rtt;
        for (const auto &r : rtts_)
            best_rtt_ = std::min(best_rtt_, r.second);
    } else {
        best_rtt_ = std::min(best_rtt_, rtt);
    }
    estimate();
}

void clock_sync::add_sync_arrival(int64_t ntp_ns, int64_t arrival_ns)
{
    if (!have_base_) {
        have_base_ = true;
        base_ = ntp_ns - arrival_ns;
    }
    sync_lower_.add({arrival_ns, static_cast<double>(ntp_ns - arrival_ns - base_)});
    // With replies the sync packets' arrivals add nothing: the estimate stands.
    if (upper_.empty() || lower_.empty()) estimate();
}

void clock_sync::estimate()
{
    if (!upper_.empty() && !lower_.empty()) {
        estimate_from_replies();
        return;
    }
    from_replies_ = false;
    best_rtt_ = -1;
    if (sync_lower_.empty()) {
        have_estimate_ = false;
        return;
    }
    estimate_from_syncs();
}

void clock_sync::estimate_from_replies()
{
    const auto &uppers = upper_.hull();
    const auto &lowers = lower_.hull();
    const int64_t ref = std::max(upper_.points().back().at, lower_.points().back().at);
    // The lines every bound allows, within the slopes searched; the offsets start wide enough to
    // hold any line through the bounds.
    double span = 0;
    for (const auto &x : uppers)
        span = std::max(span, std::fabs(x.value) + search_rate * static_cast<double>(ref - x.at));
    for (const auto &x : lowers)
        span = std::max(span, std::fabs(x.value) + search_rate * static_cast<double>(ref - x.at));
    span += 1e9;
    std::vector<line> poly{
        {-span, -search_rate}, {span, -search_rate}, {span, search_rate}, {-span, search_rate}};
    std::vector<line> scratch;
    poly.reserve(uppers.size() + lowers.size() + 4);
    scratch.reserve(poly.capacity());
    for (const auto &x : uppers) {
        clip(poly, scratch, static_cast<double>(x.at - ref), x.value, true);
        if (poly.empty()) break;
    }
    for (const auto &x : lowers) {
        if (poly.empty()) break;
        clip(poly, scratch, static_cast<double>(x.at - ref), x.value, false);
    }
    // How far apart the offsets of the lines allowed are, now and a slow request interval ahead
    // (where a slope barely pinned down yet leaves them apart): the request pace follows it.
    spread_ns_ = 0;
    if (!poly.empty()) {
        const double ahead = static_cast<double>(request_slow_interval_ns);
        double now_lo = poly[0].a, now_hi = now_lo, ahead_lo = now_lo + poly[0].b * ahead,
               ahead_hi = ahead_lo;
        for (const line &p : poly) {
            now_lo = std::min(now_lo, p.a);
            now_hi = std::max(now_hi, p.a);
            ahead_lo = std::min(ahead_lo, p.a + p.b * ahead);
            ahead_hi = std::max(ahead_hi, p.a + p.b * ahead);
        }
        spread_ns_ = std::max(now_hi - now_lo, ahead_hi - ahead_lo);
    }
    std::optional<line> mean;
    if (poly.size() >= 3) mean = posterior_mean(uppers, lowers, ref, poly);
    if (mean) {
        // The mean slope, and the offset in the middle of the band the bounds leave at that
        // slope: the lines allowed reach further to the side of the slower leg (the one with
        // fewer fast replies), and their mean with them.
        rate_ = mean->b;
        offset_ = (envelope(uppers, rate_, ref, true) + envelope(lowers, rate_, ref, false)) / 2;
        auto [steep_lo, steep_hi] = std::minmax_element(
            poly.begin(), poly.end(), [](const line &x, const line &y) { return x.b < y.b; });
        // Lines the bounds allow, none at the edge of the range: the sender's clock is within it.
        if (steep_lo->b > -search_rate && steep_hi->b < search_rate) beyond_range_ = false;
        refine_asymmetric(steep_lo->b, steep_hi->b, ref);
    } else {
        // No line satisfies every bound: the one that violates them least.
        auto cost = [&](double b) {
            return envelope(lowers, b, ref, false) - envelope(uppers, b, ref, true) +
                   rate_price_ns * std::fabs(b);
        };
        const double b = minimise(cost);
        offset_ = (envelope(uppers, b, ref, true) + envelope(lowers, b, ref, false)) / 2;
        rate_ = b;
        // No line within the range, and the least wrong at its edge: the sender's clock lies
        // beyond. It stays told while the lines allowed reach the edge (as they do again after
        // the bounds were cleared for being too far off the estimate).
        if (poly.empty() && std::fabs(b) > search_rate - edge_slack) beyond_range_ = true;
    }
    ref_ = ref;
    from_replies_ = true;
    have_estimate_ = true;
}

// One leg far quieter than the other (a sender that delays its replies, a link busy one way):
// the band between the legs is as wide as the loud leg's least delay, and every line in it is
// allowed, while the quiet leg alone pins the slope down. Each leg's delays above the line are
// then taken to be exponential with a scale of their own, and the slope is the one most likely
// under that: it minimises n1 log E1(b) + n2 log E2(b), E the leg's mean delay above its least
// at slope b, found by minimising its linear bound n1 E1 / E1(b0) + n2 E2 / E2(b0) a few times
// over (each a convex search). How common a clock that fast is (rate_prior) counts too: over the
// first few replies, milliseconds apart, the delays say next to nothing of the slope, and a leg
// that the scheduler held back once would otherwise tip it to the end of the range. The offset
// lies between the legs' floors: each leg's least delay less what its samples leave above the
// floor on average (least_gap), which for the loud leg is most of its least delay.
void clock_sync::refine_asymmetric(double b_lo, double b_hi, int64_t ref)
{
    const auto &uppers = upper_.hull();
    const auto &lowers = lower_.hull();
    const double n_upper = static_cast<double>(upper_.size()), n_lower = static_cast<double>(lower_.size());
    const double upper_value = upper_.mean_value(), upper_at = upper_.mean_at(ref);
    const double lower_value = lower_.mean_value(), lower_at = lower_.mean_at(ref);
    // At least 1 ns: a leg on its envelope all along (two samples on a line).
    auto upper_excess = [&](double b) {
        return std::max(1.0, upper_value - b * upper_at - envelope(uppers, b, ref, true));
    };
    auto lower_excess = [&](double b) {
        return std::max(1.0, envelope(lowers, b, ref, false) - (lower_value - b * lower_at));
    };
    double e1 = upper_excess(rate_), e2 = lower_excess(rate_);
    const double ratio = std::max(e1, e2) / std::min(e1, e2);
    const double weight =
        std::clamp(std::log(ratio / asymmetric_from) / std::log(asymmetric_full / asymmetric_from), 0.0, 1.0);
    if (!(weight > 0)) return;
    double b = rate_;
    for (int round = 0; round < likelihood_rounds; round++) {
        const double w1 = n_upper / e1, w2 = n_lower / e2;
        b = minimise(
            [&](double c) {
                const double z = c / rate_prior;
                return w1 * upper_excess(c) + w2 * lower_excess(c) + 0.5 * z * z;
            },
            b_lo, b_hi, likelihood_steps);
        e1 = upper_excess(b);
        e2 = lower_excess(b);
    }
    rate_ += weight * (b - rate_);
    const double hi = envelope(uppers, rate_, ref, true), lo = envelope(lowers, rate_, ref, false);
    const double middle = (hi + lo) / 2;
    const double floors = (hi - least_gap(upper_.points(), rate_, ref, true) + lo +
                           least_gap(lower_.points(), rate_, ref, false)) /
                          2;
    offset_ = std::clamp(middle + weight * (floors - middle), std::min(lo, hi), std::max(lo, hi));
}

void clock_sync::estimate_from_syncs()
{
    // The line above every arrival bound (above the hull's vertices) that lies closest to all
    // of them on average.
    const auto &points = sync_lower_.points();
    const auto &hull = sync_lower_.hull();
    const int64_t ref = points.back().at;
    double mean_value = 0, mean_at = 0;
    for (const auto &x : points) {
        mean_value += x.value;
        mean_at += static_cast<double>(x.at - ref);
    }
    mean_value /= static_cast<double>(points.size());
    mean_at /= static_cast<double>(points.size());
    auto cost = [&](double b) {
        return envelope(hull, b, ref, false) - mean_value + b * mean_at + rate_price_ns * std::fabs(b) +
               uncommon_rate_price_ns * std::max(0.0, std::fabs(b) - common_rate);
    };
    const double b = minimise(cost, -sync_search_rate, sync_search_rate);
    offset_ = envelope(hull, b, ref, false);
    rate_ = b;
    // At the edge of the search the sender's clock lies beyond it, once a minute of arrivals says
    // so (the slope of the first seconds' leans as far as their delays scatter); it stays told
    // until the slope is back within the rates followed.
    if (points.back().at - points.front().at >= sync_evidence_ns &&
        std::fabs(b) > sync_search_rate - edge_slack)
        beyond_range_ = true;
    if (std::fabs(b) <= clock_sync::max_rate) beyond_range_ = false;
    ref_ = ref;
    have_estimate_ = true;
}

int64_t clock_sync::sender_time(int64_t mono_ns) const
{
    if (!have_estimate_) return mono_ns + base_;
    return mono_ns + base_ + std::llround(offset_ + rate_ * static_cast<double>(mono_ns - ref_));
}

int64_t clock_sync::mono_time(int64_t sender_ns) const
{
    if (!have_estimate_) return sender_ns - base_;
    // offset(M) changes by rate_ * dM: two steps of the fixed point are exact to well under 1 ns.
    int64_t m = sender_ns - base_ - std::llround(offset_);
    for (int i = 0; i < 2; i++)
        m = sender_ns - base_ - std::llround(offset_ + rate_ * static_cast<double>(m - ref_));
    return m;
}

std::optional<clock_sync_mapping> clock_sync::mapping() const
{
    if (!synced_ || !have_estimate_) return std::nullopt;
    clock_sync_mapping map;
    map.rtp = anchor_rtp_;
    map.due_ns = mono_time(anchor_ntp_ns_);
    map.ns_per_frame = 1e9 / sample_rate_ / (1.0 + rate_);
    map.coarse = !from_replies_;
    if (has_before_) {
        map.has_before = true;
        map.before_rtp = before_rtp_;
        map.before_due_ns = mono_time(before_ntp_ns_);
    }
    return map;
}

std::optional<int64_t> clock_sync::due_ns(uint32_t rtp) const
{
    auto map = mapping();
    if (!map) return std::nullopt;
    return map->due(rtp);
}

clock_sync_stats clock_sync::stats(int64_t now_ns) const
{
    clock_sync_stats s;
    s.synced = synced_;
    s.from_replies = have_estimate_ && from_replies_;
    s.offset_ns = sender_time(now_ns) - now_ns;
    s.rate_ppm = have_estimate_ ? rate_ * 1e6 : 0.0;
    s.best_round_trip_ns = s.from_replies ? best_rtt_ : -1;
    s.latency_frames = latency_;
    s.replies = s.from_replies ? static_cast<int>(upper_.size()) : 0;
    s.syncs = syncs_;
    s.rate_beyond_range = have_estimate_ && beyond_range_;
    return s;
}
