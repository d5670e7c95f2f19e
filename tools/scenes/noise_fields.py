"""Noise of the scene: coloured noise, a diffuse (spherically isotropic) noise
field at the array, and a fan-like source signal.

The diffuse field follows Habets and Gannot's method: independent coloured
noises per microphone are mixed, bin by bin of a short-time Fourier
transform, with the Cholesky factor of the diffuse coherence
sin(k d) / (k d) between each pair of microphones, so that the field is
coherent at low frequencies and nearly uncorrelated at high ones, as a
reverberant room's noise is.
"""

import numpy as np
from scipy import signal

SPEED_OF_SOUND = 343.0


def coloured_noise(count, rate, colour, rng):
    """White, pink (1/f power) or brown (1/f^2 power) noise, unit RMS,
    rolled off below 40 Hz."""
    exponents = {"white": 0.0, "pink": 1.0, "brown": 2.0}
    if colour not in exponents:
        raise ValueError(f"unknown noise colour '{colour}' (white, pink or brown)")
    spectrum = np.fft.rfft(rng.standard_normal(count))
    f = np.fft.rfftfreq(count, 1.0 / rate)
    shape = 1.0 / np.maximum(f, 40.0) ** (exponents[colour] / 2.0)
    shape[f < 20.0] = 0.0
    x = np.fft.irfft(spectrum * shape, count)
    return x / np.sqrt(np.mean(x ** 2))


def diffuse_field(microphones, count, rate, colour, rng, frame=512):
    """count samples of diffuse noise at every microphone (rows)."""
    mics = np.asarray(microphones)
    channels = len(mics)
    independent = np.stack([coloured_noise(count, rate, colour, rng) for _ in range(channels)])
    if channels == 1:
        return independent
    _, _, spectra = signal.stft(independent, fs=rate, nperseg=frame, noverlap=frame * 3 // 4)
    freqs = np.fft.rfftfreq(frame, 1.0 / rate)
    distance = np.linalg.norm(mics[:, None, :] - mics[None, :, :], axis=2)
    mixed = np.empty_like(spectra)
    for k, f in enumerate(freqs):
        coherence = np.sinc(2.0 * f * distance / SPEED_OF_SOUND)  # np.sinc(x) = sin(pi x) / (pi x)
        w, v = np.linalg.eigh(coherence)
        factor = v @ np.diag(np.sqrt(np.maximum(w, 0.0)))  # a square root that tolerates rank loss
        mixed[:, k, :] = factor @ spectra[:, k, :]
    _, field = signal.istft(mixed, fs=rate, nperseg=frame, noverlap=frame * 3 // 4)
    field = field[:, :count]
    if field.shape[1] < count:
        field = np.pad(field, ((0, 0), (0, count - field.shape[1])))
    return field


def fan_signal(count, rate, rng, blade_hz=118.0, mains_hz=50.0):
    """A desk or room fan: broadband air noise with a low-frequency emphasis,
    slowly modulated at the rotation rate, plus hum at the blade-pass
    frequency, the motor's mains hum and their harmonics. Unit RMS."""
    t = np.arange(count) / rate
    air = coloured_noise(count, rate, "pink", rng)
    sos = signal.butter(2, [150.0, 3000.0], "bandpass", fs=rate, output="sos")
    air = 0.6 * air + 0.8 * signal.sosfilt(sos, air)
    air *= 1.0 + 0.15 * np.sin(2.0 * np.pi * (blade_hz / 7.0) * t)
    air /= np.sqrt(np.mean(air ** 2))
    hum = np.zeros(count)
    for harmonic, level in ((1, 1.0), (2, 0.5), (3, 0.3), (4, 0.15)):
        hum += level * np.sin(2.0 * np.pi * harmonic * blade_hz * t + rng.uniform(0, 2 * np.pi))
        hum += 0.5 * level * np.sin(2.0 * np.pi * harmonic * 2.0 * mains_hz * t + rng.uniform(0, 2 * np.pi))
    hum /= np.sqrt(np.mean(hum ** 2))
    x = air + 0.5 * hum
    return x / np.sqrt(np.mean(x ** 2))
