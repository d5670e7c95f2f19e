// EchoCanceller: removes the echo of the two loopback reference channels
// from one microphone's block, once per block of the array chain.
//
// This is the stage's interface with the behaviour of a canceller that has no
// effect: the microphone block passes through unchanged and the canceller
// never reports convergence. The full stereo frequency-domain canceller
// replaces it behind the same interface.
//
// Threading: construction, setBlockLength and initialise run on a control
// thread while no frame loop runs (lock time); setTuning, process and the
// queries run on the real-time thread (setTuning also at lock time).
#pragma once

#include <cstdint>

namespace tessaro {

// The canceller's tuning, copied from ParamSet entries 1306 to 1316 into every
// microphone's canceller; the defaults are the construction values.
struct EchoCancellerTuning {
    float observationSmoothing = 0.7f;   // 1306
    float processSmoothing = 0.7f;       // 1307
    float overSubtraction = 30.0f;       // 1308
    float couplingStep = 0.01f;          // 1309
    float referenceSmoothing = 0.7f;     // 1310
    float microphoneSmoothing = 0.999f;  // 1311
    float gainFloor = 0.0316f;           // 1312
    float decorrelation = 0.2f;          // 1313
    float silenceThreshold = 0.00001f;   // 1314
    std::int32_t warmUpBlocks = 10;      // 1315, truncated
    float settledThreshold = 0.0001f;    // 1316

    static EchoCancellerTuning fromParameters(const float* P) noexcept;
};

class EchoCanceller {
public:
    static constexpr int kDefaultBlockLength = 1024;

    EchoCanceller() { initialise(); }

    void setBlockLength(int n) noexcept { blockLength_ = n; }
    int blockLength() const noexcept { return blockLength_; }
    // Sizes the state for the block length and restarts adaptation.
    void initialise();

    void setTuning(const EchoCancellerTuning& tuning) noexcept { tuning_ = tuning; }
    const EchoCancellerTuning& tuning() const noexcept { return tuning_; }

    // One block: reference0, reference1 and microphone hold blockLength()
    // samples; the cancelled block goes to output (which may be any of them).
    void process(const float* reference0, const float* reference1, const float* microphone,
                 float* output) noexcept;

    bool converged() const noexcept { return converged_ != 0; }
    float misalignment() const noexcept { return misalignment_; }

private:
    EchoCancellerTuning tuning_;
    std::int32_t blockLength_ = kDefaultBlockLength;
    float misalignment_ = 2.0f;
    std::uint8_t converged_ = 0;
};

}  // namespace tessaro
