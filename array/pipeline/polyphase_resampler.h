// PolyphaseResampler: one channel of linear-phase polyphase FIR resampling,
// one input sample per call.
//
// Runs a ResamplerKernel (shared between the channels of a converter). The
// history holds the last taps() inputs, written twice so that a contiguous
// window is always available for the inner product. Inputs before the first
// one count as zeros, and the output frames whose time lies before the first
// input are never produced: the first output frame is the one aligned with
// input frame 0, delivered during the push of input frame latency().
// Equal rates pass samples through unchanged with no latency.
//
// Threading: setKernel allocates (control thread); process and reset allocate
// nothing and run on the real-time thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "array/pipeline/resampler_design.h"

namespace tessaro {

class PolyphaseResampler {
public:
    // Without a kernel the resampler passes samples through.
    PolyphaseResampler() = default;

    // Installs a kernel and sizes the history; the state starts afresh.
    void setKernel(std::shared_ptr<const ResamplerKernel> kernel);
    const ResamplerKernel* kernel() const noexcept { return kernel_.get(); }

    // Takes one input sample and writes the output samples it completes into
    // `output` (room for maxOutputPerInput()); returns their number.
    int process(float input, float* output) noexcept;
    // Clears the history and restarts the output schedule.
    void reset() noexcept;

    int maxOutputPerInput() const noexcept;
    ResamplerLatency latency() const noexcept;

private:
    void advance() noexcept;  // moves the schedule to the next output

    std::shared_ptr<const ResamplerKernel> kernel_;
    // Copied from the kernel so the per-sample path reads no other object.
    bool passThrough_ = true;
    bool exact_ = true;
    int taps_ = 0;
    std::int64_t lead_ = 0;  // half the taps: inputs an output waits for
    std::int64_t L_ = 1;
    int phases_ = 1;
    std::int64_t stepWhole_ = 1;  // M / L
    std::int64_t stepPhase_ = 0;  // M mod L

    std::vector<float> history_;  // 2 * taps, each input stored at pos and pos + taps
    int position_ = 0;            // where the next input goes, in [0, taps)
    std::int64_t inputs_ = 0;     // inputs taken since the last reset
    std::int64_t nextInput_ = 0;  // integer part of the next output's input time
    std::int64_t nextPhase_ = 0;  // its fractional part times L, in [0, L)
    int nextRow_ = 0;             // exact tables: the next output's row, n mod L
};

}  // namespace tessaro
