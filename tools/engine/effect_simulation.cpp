#include "tools/engine/effect_simulation.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include "apo/arena/engine_arena.h"
#include "engine/crossfade_state.h"
#include "engine/param_set.h"
#include "engine/processing_engine.h"

namespace tessaro {

namespace {

constexpr std::uint32_t kMaskFrontCentre = 0x4;
constexpr std::uint32_t kMaskFrontPair = 0x3;
constexpr std::uint32_t kMaskQuadWithLowFrequency = 0x4000B;

template <typename T>
T* takeFromArena(EngineArena& arena, std::uint64_t count) {
    void* block = nullptr;
    if (FAILED(arena.allocate(count * sizeof(T), &block)) || block == nullptr) {
        throw std::runtime_error("the engine arena cannot supply the effect buffers");
    }
    return static_cast<T*>(block);
}

// The effects list entries: the flag byte that makes an effect present and the
// name the tool prints for its effect type, in the order the list reports them.
struct ListedEffect {
    int flag;
    std::string_view name;
};
constexpr ListedEffect kModeEffects[] = {
    {state::kBeamformingOn, "beamforming"},
    {state::kEchoCancellationOn, "acoustic_echo_cancellation"},
    {state::kNoiseSuppressionOn, "noise_suppression"},
    {state::kGainControlOn, "automatic_gain_control"},
};
constexpr ListedEffect kEndpointEffects[] = {
    {state::kEqualizerActive, "equalizer"},
};

void setFlushToZeroAndDenormalsAreZero() noexcept {
#if defined(__SSE__) || defined(_M_X64)
    _mm_setcsr(_mm_getcsr() | 0x8000u);  // flush-to-zero
    _mm_setcsr(_mm_getcsr() | 0x0040u);  // denormals-are-zero
#endif
}

}  // namespace

std::uint32_t defaultChannelMask(const StreamFormat& format) noexcept {
    if (format.extensible && format.channelMask == kMaskQuadWithLowFrequency) return kMaskQuadWithLowFrequency;
    if (format.channels == 1) return kMaskFrontCentre;
    if (format.channels == 2) return kMaskFrontPair;
    return 0;
}

EffectSimulation::EffectSimulation(EngineKind kind, const GUID& mode)
    : kind_(kind), mode_(mode), arena_(std::make_unique<EngineArena>()),
      engine_(std::make_unique<ProcessingEngine>()) {
    paramsA_ = takeFromArena<float>(*arena_, kParamSetSize);
    paramsB_ = takeFromArena<float>(*arena_, kParamSetSize);
    stateA_ = takeFromArena<float>(*arena_, kEngineStateSize);
    stateB_ = takeFromArena<float>(*arena_, kEngineStateSize);
    crossfade_ = reinterpret_cast<CrossfadeState*>(takeFromArena<float>(*arena_, kCrossfadeBlockFloats));
    flagsA_ = takeFromArena<std::uint8_t>(*arena_, kEngineStateSize);
    flagsB_ = takeFromArena<std::uint8_t>(*arena_, kEngineStateSize);
    for (int i = 0; i < kRouteSlots; ++i) inputRoute_[i] = outputRoute_[i] = -1;
    // Loading the parameters consumes the initial pending mark: nothing is
    // handed over until a parameter writer sets it again.
    control_.pendingParameters = 0;
}

EffectSimulation::~EffectSimulation() {
    // The arena counts live blocks and does not look at the pointers, so the
    // seven releases balance the seven allocations whichever holder a
    // hand-over left each buffer in.
    for (int i = 0; i < 7; ++i) arena_->release(nullptr);
    engine_->teardown();
}

void EffectSimulation::setParameter(int index, float value) noexcept {
    paramsA_[index] = value;
    paramsB_[index] = value;
}

void EffectSimulation::copyPendingToActive() noexcept {
    std::memcpy(stateA_, stateB_, sizeof(float) * kEngineStateSize);
    std::memcpy(flagsA_, flagsB_, kEngineStateSize);
}

void EffectSimulation::initialise() {
    stateB_[state::kInputChannels] = 2.0f;
    stateB_[state::kOutputChannels] = 2.0f;
    stateB_[state::kSampleRate] = 48000.0f;
    stateB_[state::kMasterVolume] = 1.0f;
    engine_->configure(paramsB_, stateB_, flagsB_, &activeEffectMask_, mode_, static_cast<std::int32_t>(kind_));
    copyPendingToActive();
}

void EffectSimulation::lock(const StreamFormat& input, const StreamFormat& output) {
    stateB_[state::kInputChannels] = static_cast<float>(input.channels);
    stateB_[state::kOutputChannels] = static_cast<float>(output.channels);
    stateB_[state::kSampleRate] = static_cast<float>(output.rate != 0 ? output.rate : input.rate);
    routeFromChannelMask(defaultChannelMask(input), inputRoute_);
    routeFromChannelMask(defaultChannelMask(output), outputRoute_);

    CriticalSectionHold hold(control_.parameterLock);
    engine_->setRoutes(inputRoute_, outputRoute_);
    engine_->setArena(arena_.get());
    engine_->reset(crossfade_, stateB_, flagsB_);
    engine_->configure(paramsB_, stateB_, flagsB_, &activeEffectMask_, mode_, static_cast<std::int32_t>(kind_));
    engine_->commitChainSettings();
    copyPendingToActive();

    context_ = ProcessContext{};
    context_.control = &control_;
    context_.engine = engine_.get();
    context_.arena = arena_.get();
    context_.inputConnections = 1;
    context_.outputConnections = 1;
    context_.inputChannels = input.channels;
    context_.outputChannels = output.channels;
    context_.activeCrossfade = &crossfade_;
    context_.activeState = &stateA_;
    context_.pendingState = &stateB_;
    context_.rawParams = &paramsA_;
    context_.engineParams = &paramsB_;
    context_.activeFlags = &flagsA_;
    context_.pendingFlags = &flagsB_;
    context_.exchangeParity = &exchangeParity_;
}

void EffectSimulation::process(const float* input, float* output, std::uint32_t frames) noexcept {
    setFlushToZeroAndDenormalsAreZero();
    context_.input = input;
    context_.output = output;
    context_.inputFrames = frames;
    context_.inputFlags = kBufferValid;
    engine_->process(context_);
}

std::vector<std::string_view> EffectSimulation::effectNames() const {
    std::vector<std::string_view> names;
    const float enable = stateA_[state::kEnable];
    if (std::isnan(enable) || enable == 0.0f) return names;
    if (kind_ == EngineKind::Array) {
        for (const ListedEffect& e : kModeEffects)
            if (flagsA_[e.flag] != 0) names.push_back(e.name);
    } else {
        for (const ListedEffect& e : kEndpointEffects)
            if (flagsA_[e.flag] != 0) names.push_back(e.name);
    }
    return names;
}

}  // namespace tessaro
