// SPDX-License-Identifier: MIT
#include "clocked_output.h"

#include "output.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef RAOP_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace raop_receiver
{

namespace
{

// A measure this far from the clock sets it anew instead of nudging it.
constexpr int64_t kJumpNs = 20'000'000;
// The clock is a phase-locked loop: each measured error moves its time by kPhaseGain of it and
// its rate by kRateGain of it (per frame written since the last measure), so that the jitter of a
// device's delay report averages out and a card's drift (tens of ppm) is followed without a
// standing error.
constexpr double kPhaseGain = 1.0 / 32;
constexpr double kRateGain = kPhaseGain * kPhaseGain / 4;

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

int64_t OutputClock::measure(int64_t now_ns, int64_t delay_frames)
{
    const int64_t measured = now_ns + delay_frames * 1'000'000'000 / rate_;
    const int64_t error = measured - next_ns_;
    if (!anchored_ || std::llabs(error) > kJumpNs) {
        next_ns_ = measured;
        fraction_ns_ = 0;
        anchored_ = true;
        frames_since_ = 0;
        return 0;
    }
    next_ns_ += std::llround(static_cast<double>(error) * kPhaseGain);
    if (frames_since_ > 0) {
        rate_ns_ += static_cast<double>(error) * kRateGain / static_cast<double>(frames_since_);
        // A card's clock is within a few hundred ppm of its nominal rate.
        const double nominal = 1e9 / rate_;
        rate_ns_ = std::clamp(rate_ns_, nominal * (1 - 1e-3), nominal * (1 + 1e-3));
    }
    frames_since_ = 0;
    return measured - next_ns_;
}

void OutputClock::advance(int64_t frames)
{
    frames_since_ += frames;
    const double ns = static_cast<double>(frames) * rate_ns_ + fraction_ns_;
    const auto whole = static_cast<int64_t>(std::floor(ns));
    fraction_ns_ = ns - static_cast<double>(whole);
    next_ns_ += whole;
}

#ifdef RAOP_HAVE_ALSA
namespace
{

class AlsaClockedOutput final : public ClockedOutput
{
  public:
    AlsaClockedOutput(snd_pcm_t *pcm, std::string device, int rate, int period, int buffer)
        : pcm_(pcm), device_(std::move(device)), rate_(rate), period_(period), buffer_(buffer)
    {
    }
    ~AlsaClockedOutput() override
    {
        stop();
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }

    void start(PullAudio pull, OutputFailed failed) override
    {
        running_ = true;
        thread_ =
            std::thread([this, pull = std::move(pull), failed = std::move(failed)] { run(pull, failed); });
    }

    void stop() override
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    OutputMeasure measure() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return measure_;
    }
    int latency_frames() const override { return buffer_; }
    std::string name() const override { return "alsa:" + device_; }

  private:
    void run(const PullAudio &pull, const OutputFailed &failed)
    {
        OutputClock clock(rate_);
        std::vector<int16_t> pcm(static_cast<size_t>(period_) * 2);
        while (running_) {
            snd_pcm_sframes_t delay = 0;
            // A device that is not running yet (at the start, after an underrun) has nothing queued.
            if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
            const int64_t error = clock.measure(monotonic_ns(), delay);
            const int64_t asked = clock.next_ns();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                measure_.error_ns = error;
                measure_.asked_ns = asked;
                measure_.valid = true;
            }
            pull(asked, pcm.data(), period_);
            const int16_t *p = pcm.data();
            snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(period_);
            while (left > 0 && running_) {
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
                if (n < 0) {
                    const int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
                    if (rc < 0) {
                        running_ = false;
                        failed("ALSA device " + device_ + " failed: " + snd_strerror(rc));
                        break;
                    }
                    clock.reset();
                    continue;
                }
                p += n * 2;
                left -= static_cast<snd_pcm_uframes_t>(n);
            }
            clock.advance(period_ - static_cast<int64_t>(left));
        }
    }

    snd_pcm_t *pcm_;
    std::string device_;
    int rate_;
    int period_;
    int buffer_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    OutputMeasure measure_;
};

} // namespace

std::unique_ptr<ClockedOutput> open_clocked_alsa(const std::string &device, int samplerate,
                                                 std::string &error)
{
    // 100 ms of buffer: the frames are asked for at most that long before they leave the device.
    snd_pcm_t *pcm = open_alsa_playback(device, samplerate, 100000, error);
    if (!pcm) return nullptr;
    snd_pcm_uframes_t buffer = 0, period = 0;
    const int rc = snd_pcm_get_params(pcm, &buffer, &period);
    if (rc < 0 || period == 0) {
        error = "cannot configure ALSA device " + device + ": " + snd_strerror(rc);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaClockedOutput>(pcm, device, samplerate, static_cast<int>(period),
                                               static_cast<int>(buffer));
}
#else
std::unique_ptr<ClockedOutput> open_clocked_alsa(const std::string &device, int, std::string &error)
{
    error = "no ALSA support in this build (for " + device + ")";
    return nullptr;
}
#endif

} // namespace raop_receiver
