"""The far end: the stereo signal the machine plays (the loopback reference)
and the laptop loudspeaker that turns it into sound.

A call or a piece of music reaches the two render channels strongly but not
completely correlated: here a talker panned to one side plus a room
component that is decorrelated between the channels (the talker through two
independent synthetic reverberation tails). The mono-compatible reference has
L = R exactly, as a mono call rendered to a stereo device has.

Instead of the talker the far end may play music: held chords of three notes
with eight harmonics each (24 tones at a time), a new chord every two
seconds, the tonal signal an echo canceller meets when the machine plays a
song.

The loudspeaker is a small laptop driver: a second-order high-pass at 250 Hz
(its linear response) and, when asked for, a mild memoryless non-linearity
(a weak even-order term and soft clipping) ahead of it, the distortion of a
driver near its excursion limit.
"""

import numpy as np
from scipy import signal


def reverberation_tail(rate, rng, seconds=0.3, decay_rt60=0.45):
    n = int(seconds * rate)
    t = np.arange(n) / rate
    tail = rng.standard_normal(n) * 10.0 ** (-3.0 * t / decay_rt60)
    tail[: int(0.005 * rate)] = 0.0  # the tail starts after the direct sound
    return tail / np.sqrt(np.sum(tail ** 2))


# Chord roots of the music far end in semitones above A3 (220 Hz), each with
# its major third and fifth.
CHORD_ROOTS = (0, 5, 7, 3, 10, 2, 8, 0)


def music(rate, seconds=16.0, chord_seconds=2.0, harmonics=8):
    """A mono track of held chords, peak-normalised: per chord three notes
    with `harmonics` partials each (amplitude 1/h, below 0.45 of the rate),
    a 20 ms attack and a slow decay, so each chord is a steady set of tones."""
    n_chord = int(round(chord_seconds * rate))
    t = np.arange(n_chord) / rate
    envelope = np.minimum(t / 0.02, 1.0) * np.exp(-t / (2.0 * chord_seconds))
    chords = []
    count = max(1, int(round(seconds / chord_seconds)))
    for i in range(count):
        root = CHORD_ROOTS[i % len(CHORD_ROOTS)]
        chord = np.zeros(n_chord)
        for step in (0, 4, 7):
            f0 = 220.0 * 2.0 ** ((root + step) / 12.0)
            for h in range(1, harmonics + 1):
                if h * f0 < 0.45 * rate:
                    chord += np.sin(2.0 * np.pi * h * f0 * t + 0.7 * h + step) / h
        chords.append(chord * envelope)
    y = np.concatenate(chords)
    return y / np.max(np.abs(y))


def stereo_reference(speech, rate, kind, rng, level=0.25):
    """(2, n) render signal: 'stereo' (panned talker + decorrelated room) or
    'mono' (L = R). `level` is the RMS of the active speech in the louder
    channel."""
    if kind == "mono":
        left = speech.copy()
        right = speech.copy()
    elif kind == "stereo":
        room_left = signal.fftconvolve(speech, reverberation_tail(rate, rng))[: len(speech)]
        room_right = signal.fftconvolve(speech, reverberation_tail(rate, rng))[: len(speech)]
        left = 0.85 * speech + 0.35 * room_left
        right = 0.55 * speech + 0.35 * room_right
    else:
        raise ValueError(f"unknown reference kind '{kind}' (stereo or mono)")
    out = np.stack([left, right])
    active = np.abs(speech) > 1e-4
    rms = np.sqrt(np.mean(out[:, active] ** 2, axis=1)).max() if np.any(active) else 1.0
    return out * (level / max(rms, 1e-12))


def loudspeaker(feed, rate, nonlinear):
    """The driver's output for a feed in full-scale units (rows = channels)."""
    x = np.asarray(feed, dtype=float)
    if nonlinear:
        # Soft clipping that compresses peaks of 0.5 by about 2 dB, plus a
        # weak second-order term (asymmetric cone travel).
        drive = 1.6
        x = np.tanh(drive * x) / drive + 0.08 * x ** 2
        x = x - np.mean(x, axis=-1, keepdims=True)
    sos = signal.butter(2, 250.0, "highpass", fs=rate, output="sos")
    return signal.sosfilt(sos, x, axis=-1)
