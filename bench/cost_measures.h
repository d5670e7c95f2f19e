// The measurements behind pipeline_bench's cost table: the whole array chain
// period by period, each of its stages standalone at the chain's sizes, and
// the packaged peers, all on the same synthetic scene and in the same run.
// Every time is the calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::bench {

constexpr int kDeviceRate = 48000;
constexpr int kInternalRate = 16000;
constexpr int kDevicePeriod = kDeviceRate / 100;      // 10 ms
constexpr int kInternalPeriod = kInternalRate / 100;  // 10 ms
constexpr int kBlockLength = 1024;                    // the default setting's block
constexpr int kHop = 128;

// CPU time of the calling thread, in microseconds.
double threadMicroseconds() noexcept;

// A far end playing on stereo loudspeakers, its echo at each microphone and a
// near-end talker in double talk half of the time, all speech-like (noise
// shaped by syllable and phrase envelopes). At `rate`; reference[0..1] is what
// the render endpoint plays, microphone[c] what microphone c picks up, with
// the echo `echoDelaySeconds` behind the reference.
struct CostScene {
    int rate = 0;
    std::vector<std::vector<float>> reference;   // 2 x frames
    std::vector<std::vector<float>> microphone;  // channels x frames
    std::int64_t frames() const { return reference.empty() ? 0 : static_cast<std::int64_t>(reference[0].size()); }
};
CostScene makeCostScene(int rate, int microphones, double seconds, double echoDelaySeconds);

// The shipped default setting as the ParamSet the array chain is configured with.
std::vector<float> defaultParameters();

// ---- the whole chain -------------------------------------------------------------
struct ChainCost {
    int microphones = 0;
    int periods = 0;
    double meanUs = 0.0;          // per 10 ms period
    double worstUs = 0.0;         // worst single period
    bool worstUnlocked = false;   // the worst period ran the delay estimator
    int blockPeriods = 0;         // periods that ran the block processing
    double blockMeanUs = 0.0;
    int unlockedBlockPeriods = 0; // block periods with the alignment unlocked
    double unlockedBlockMeanUs = 0.0;
    double lockedAfterSeconds = -1.0;  // -1: never locked
    bool everyEffectOn = false;
};
// The array pipeline with the default setting in speech mode, 48 kHz, fed
// 10 ms periods with the loopback reference flowing through the audio doubles.
ChainCost measureChain(const CostScene& scene48k, const std::vector<float>& P);

// ---- the stages standalone -------------------------------------------------------
struct StageCost {
    std::string name;
    double usPer10ms = 0.0;
    double perCallUs = 0.0;  // block-wise stages: one call (one block); else 0
    bool inSum = true;  // false: shown for information, not part of the steady-state chain
};
// Every stage of the chain on its own, at the chain's sizes and rates for
// scene16k.microphone.size() microphones (scene48k feeds the input converter).
std::vector<StageCost> measureStages(const CostScene& scene48k, const CostScene& scene16k,
                                     const std::vector<float>& P);

// ---- the peers -------------------------------------------------------------------
struct PeerCost {
    double speexMdfUs = 0.0;          // MDF 1024 taps, one microphone, stereo reference
    double speexMdfPreprocessUs = 0.0;// the same with its preprocessor's residual echo suppression
    double webRtcEchoUs = 0.0;        // WebRTC echo canceller alone, one microphone
    double webRtcFullUs = 0.0;        // WebRTC echo cancellation, noise suppression, gain control
    bool webRtcOk = true;
};
// All per 10 ms of one 16 kHz microphone, on microphone 0 of scene16k.
PeerCost measurePeers(const CostScene& scene16k, int repeats);

// Runs all of the above and prints the table.
void printCostTable();

}  // namespace tessaro::bench
