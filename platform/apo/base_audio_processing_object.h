// CBaseAudioProcessingObject: the common part of an APO, written for this
// project with exactly the behaviour its effect objects rely on. It carries
// the three interfaces every APO implements and the state the engine-facing
// methods share: the initialised and locked flags, a critical section, the
// class's static registration record and the input channel count.
//
// IUnknown is left to the COM object wrapper (platform/com/com_object.h);
// Initialize and APOProcess are left to the effect class, which also
// overrides most of the defaults below.
//
// Threads: the control threads of the audio engine call every method except
// APOProcess, CalcInputFrames and CalcOutputFrames, which its real-time thread
// calls. The audio engine never overlaps LockForProcess/UnlockForProcess with
// APOProcess of the same object; the locked flag is atomic so that the
// real-time thread reads it without a lock.
#pragma once

#include <atomic>

#include "platform/apo/audio_processing_object.h"
#include "platform/critical_section.h"

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
public:
    // registration: the class's static record; it must outlive the object.
    // Both flags start false and the input channel count 0.
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration) noexcept;
    virtual ~CBaseAudioProcessingObject();

    CBaseAudioProcessingObject(const CBaseAudioProcessingObject&) = delete;
    CBaseAudioProcessingObject& operator=(const CBaseAudioProcessingObject&) = delete;

    // IAudioProcessingObject -------------------------------------------------
    // Does nothing: the object keeps no history that a reset would clear.
    HRESULT STDMETHODCALLTYPE Reset() override;
    // E_POINTER for a null pointer; otherwise a latency of 0.
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override;
    // E_POINTER for a null pointer; otherwise a CoTaskMemAlloc'ed copy of the
    // registration record, sized for its interface count (the caller frees
    // it); E_OUTOFMEMORY when the allocation fails.
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override;
    // Default negotiation of an in-place APO: the requested format is
    // accepted when it equals the opposite one (same format type and data);
    // E_POINTER for a null argument, APOERR_FORMAT_NOT_SUPPORTED otherwise.
    // The effect classes replace both with their own format table.
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                     IAudioMediaType* pRequestedInputFormat,
                                                     IAudioMediaType** ppSupportedInputFormat) override;
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                      IAudioMediaType* pRequestedOutputFormat,
                                                      IAudioMediaType** ppSupportedOutputFormat) override;
    // APOERR_NOT_INITIALIZED before a successful Initialize, E_POINTER for a
    // null pointer, else the input channel count field.
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT -----------------------------------------------
    // A constant-rate APO: as many frames in as out.
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override;
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override;

    // IAudioProcessingObjectConfiguration ------------------------------------
    // Default lock: the argument checks of checkLockArguments, then the
    // locked flag. The effect classes replace it.
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                             UINT32 u32NumOutputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    // Under the base's critical section: APOERR_ALREADY_UNLOCKED when not
    // locked, else clears the locked flag. Nothing else changes.
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override;

protected:
    // The refusals of a lock request, in their order of precedence, changing
    // nothing: already locked → APOERR_APO_LOCKED; a connection count of 0 →
    // APOERR_NUM_CONNECTIONS_INVALID; a null connection array → E_POINTER.
    // S_OK when the request may proceed.
    HRESULT checkLockArguments(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                               APO_CONNECTION_DESCRIPTOR** outputs) const noexcept;

    bool isInitialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
    void setInitialized(bool value) noexcept { initialized_.store(value, std::memory_order_release); }
    // Read by APOProcess on the real-time thread.
    bool isLocked() const noexcept { return locked_.load(std::memory_order_acquire); }
    void setLocked(bool value) noexcept { locked_.store(value, std::memory_order_release); }

    const APO_REG_PROPERTIES* registrationProperties() const noexcept { return registration_; }

    // Taken only by UnlockForProcess, never together with the effect
    // object's own locks.
    tessaro::CriticalSection baseSection_;
    // Reported by GetInputChannelCount; nothing in the effect objects sets it.
    UINT32 inputChannelCount_ = 0;

private:
    const APO_REG_PROPERTIES* registration_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> locked_{false};
};
