// SPDX-License-Identifier: MIT
// A sound card that plays every frame at its due time. Its own thread writes one period at a time
// and asks, before each, for the audio to be heard when the next frame it writes leaves the device
// (an OutputClock, kept on the device's delay); the library's pull delivery then supplies the
// frames due then and follows the sender's clock against the card's. The output owns its thread
// and the device; stop() (or destruction) ends the thread, after which the pull function is
// never called again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace raop_receiver
{

// The time at which the next frame written to a device leaves it: it advances by the frames
// written at the card's rate and is pulled gently toward the device's own measure (its delay),
// time and rate, so that the audio is asked for on a smooth clock that follows the card's. Not
// thread-safe.
class OutputClock
{
  public:
    explicit OutputClock(int rate) : rate_(rate), rate_ns_(1e9 / rate) {}

    // At `now_ns` the device holds `delay_frames` frames ahead of the next one written: nudges
    // the clock toward that and returns how much later (> 0) than the clock's time the next frame
    // leaves the device by this measure, in ns (0 when the clock is set from the measure: at the
    // first one and after a jump of more than 20 ms).
    int64_t measure(int64_t now_ns, int64_t delay_frames);
    // `frames` more frames were written.
    void advance(int64_t frames);
    // Forgets the device's position (after an underrun).
    void reset() { anchored_ = false; }

    bool anchored() const { return anchored_; }
    int64_t next_ns() const { return next_ns_; }

  private:
    int rate_;
    double rate_ns_; // ns per frame of the card, as measured
    int64_t frames_since_ = 0;
    bool anchored_ = false;
    int64_t next_ns_ = 0;
    double fraction_ns_ = 0; // below one ns, kept so that the nominal advance does not drift
};

// Fills `frames` interleaved stereo frames with the audio to be heard at `time_ns`.
using PullAudio = std::function<void(int64_t time_ns, int16_t *pcm, int frames)>;
// The device failed for good ("ALSA device default failed: ..."); the thread has stopped pulling.
using OutputFailed = std::function<void(const std::string &why)>;

// What the output measured last, for the playout events and the status line.
struct OutputMeasure {
    bool valid = false;
    int64_t asked_ns = 0; // the time the current period's first frame is asked for (leaving the device)
    int64_t error_ns = 0; // how much later than asked the device measures it (signed)
};

class ClockedOutput
{
  public:
    virtual ~ClockedOutput() = default;
    // Starts the thread: `pull` is asked for each period at the time it leaves the device, and
    // `failed` is told, on that thread, when the device fails beyond recovery.
    virtual void start(PullAudio pull, OutputFailed failed) = 0;
    virtual void stop() = 0;
    virtual OutputMeasure measure() const = 0;
    // Frames between handing a frame to the device and it leaving the device.
    virtual int latency_frames() const = 0;
    virtual std::string name() const = 0;
};

// Opens an ALSA playback device for 16-bit stereo at `samplerate`; nullptr with `error` set when
// it cannot be opened (or this build has no ALSA).
std::unique_ptr<ClockedOutput> open_clocked_alsa(const std::string &device, int samplerate,
                                                 std::string &error);

} // namespace raop_receiver
