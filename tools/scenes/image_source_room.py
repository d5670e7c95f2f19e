"""Room impulse responses of a shoebox room by the image-source method.

The room is an axis-aligned box [0, Lx] x [0, Ly] x [0, Lz] with one energy
absorption coefficient per wall (x = 0, x = Lx, y = 0, y = Ly, floor,
ceiling). Every image of the source up to the response length contributes one
pulse of amplitude prod(beta_wall ** hits) / (4 pi d) at delay d / c (Allen and
Berkley), placed with a Hann-windowed sinc so that fractional delays keep the
inter-microphone phase of small arrays. beta = sqrt(1 - alpha) is the pressure
reflection factor of a wall. As in Allen and Berkley's method, each response
is high-passed (80 Hz) to remove the low-frequency build-up of the many
in-phase images.

The absorption of the six walls follows a fixed profile (a soft floor, harder
walls). Eyring's formula gives the first scale of that profile; because a box
with unevenly absorbing walls decays more slowly than the diffuse-field
formula assumes, the scale is then corrected a few times against the T20 decay
of the image model's own energy (images binned in time, Schroeder backward
integration) until the requested reverberation time comes out.
`schroeder_rt60` measures a finished response the same way.
"""

import numpy as np
from scipy import signal

SPEED_OF_SOUND = 343.0

# Relative absorption of x0, x1, y0, y1, floor, ceiling: carpeted floor, an
# acoustic-tile ceiling, plaster walls, one wall with a window.
WALL_PROFILE = np.array([1.0, 0.7, 1.0, 0.8, 1.6, 1.3])

# Half length of the fractional-delay interpolator, in samples.
SINC_HALF_TAPS = 8


class ShoeboxRoom:
    """A shoebox room with per-wall absorption for a target RT60."""

    def __init__(self, size, rt60, rate):
        self.size = np.asarray(size, dtype=float)
        if self.size.shape != (3,) or np.any(self.size <= 0.5):
            raise ValueError("room size must be three lengths above 0.5 m")
        if not 0.1 <= rt60 <= 2.0:
            raise ValueError("RT60 must lie in 0.1 .. 2.0 s")
        self.rate = float(rate)
        self.rt60 = float(rt60)
        self.alpha = self._absorption_for(rt60)
        self.beta = np.sqrt(1.0 - self.alpha)
        self._calibrate(rt60)

    def wall_areas(self):
        lx, ly, lz = self.size
        return np.array([ly * lz, ly * lz, lx * lz, lx * lz, lx * ly, lx * ly])

    def _absorption_for(self, rt60):
        lx, ly, lz = self.size
        volume = lx * ly * lz
        areas = self.wall_areas()
        surface = areas.sum()
        # Eyring: RT60 = 0.161 V / (-S ln(1 - mean alpha)).
        mean_alpha = 1.0 - np.exp(-0.161 * volume / (surface * rt60))
        weights = WALL_PROFILE / (np.dot(WALL_PROFILE, areas) / surface)
        return np.clip(mean_alpha * weights, 0.01, 0.95)

    def _calibrate(self, rt60, rounds=5):
        eyring = self.alpha.copy()
        scale = 1.0
        source = self.size * np.array([0.31, 0.43, 0.37])
        receiver = self.size * np.array([0.64, 0.58, 0.46])
        for _ in range(rounds):
            measured = self._image_model_rt60(source, receiver, 1.6 * rt60)
            if not np.isfinite(measured):
                break
            if abs(measured / rt60 - 1.0) < 0.02:
                break
            scale *= measured / rt60
            self.alpha = np.clip(eyring * scale, 0.01, 0.95)
            self.beta = np.sqrt(1.0 - self.alpha)

    def _image_model_rt60(self, source, receiver, span):
        images, gains = self._images(source, receiver, span * SPEED_OF_SOUND)
        d = np.maximum(np.linalg.norm(images - receiver, axis=1), 0.05)
        bins = (d / SPEED_OF_SOUND * 1000.0).astype(np.int64)  # 1 ms bins
        energy = np.bincount(bins, weights=(gains / d) ** 2)
        # Only the part of the histogram that every direction has reached.
        edc_source = energy[: int(span * 1000.0 * 0.95)]
        return _t20(edc_source, 1000.0)

    def contains(self, point, margin=0.05):
        p = np.asarray(point, dtype=float)
        return bool(np.all(p > margin) and np.all(p < self.size - margin))

    def impulse_responses(self, source, microphones, length):
        """Responses from `source` to every microphone (rows), `length` taps.

        Pulses are in pressure per unit source strength (1 / (4 pi d) at
        the direct path), so responses of different sources compare directly.
        """
        source = np.asarray(source, dtype=float)
        mics = np.atleast_2d(np.asarray(microphones, dtype=float))
        for p in [source, *mics]:
            if not self.contains(p):
                raise ValueError(f"position {tuple(np.round(p, 3))} is not inside the room {tuple(self.size)}")
        max_distance = length / self.rate * SPEED_OF_SOUND
        images, gains = self._images(source, mics.mean(axis=0), max_distance + 1.0)
        out = np.zeros((len(mics), length))
        offsets = np.arange(-SINC_HALF_TAPS + 1, SINC_HALF_TAPS + 1)
        window_span = SINC_HALF_TAPS + 0.5
        for m, mic in enumerate(mics):
            d = np.linalg.norm(images - mic, axis=1)
            delay = d / SPEED_OF_SOUND * self.rate
            keep = delay < length - SINC_HALF_TAPS - 1
            delay, amp = delay[keep], gains[keep] / (4.0 * np.pi * d[keep])
            base = np.floor(delay).astype(np.int64)
            frac = delay - base
            taps = base[:, None] + offsets[None, :]
            t = offsets[None, :] - frac[:, None]
            kernel = np.sinc(t) * (0.5 + 0.5 * np.cos(np.pi * t / window_span))
            values = amp[:, None] * kernel
            valid = taps >= 0
            out[m] = np.bincount(taps[valid], weights=values[valid], minlength=length)[:length]
        sos = signal.butter(2, 80.0, "highpass", fs=self.rate, output="sos")
        return signal.sosfilt(sos, out, axis=1)

    def direct_response(self, source, microphone, length):
        """The direct path alone, filtered like impulse_responses."""
        saved = self.beta
        try:
            # With fully absorbing walls only the direct image keeps a gain.
            self.beta = np.zeros(6)
            return self.impulse_responses(source, [microphone], length)[0]
        finally:
            self.beta = saved

    def _images(self, source, centre, max_distance):
        """Image positions and wall gains within max_distance of centre."""
        coords = []
        factors = []
        for axis in range(3):
            size = self.size[axis]
            n_max = int(np.ceil(max_distance / (2.0 * size))) + 1
            n = np.arange(-n_max, n_max + 1)
            positions = []
            gain = []
            for u in (0, 1):
                positions.append((1 - 2 * u) * source[axis] + 2.0 * n * size)
                # Hits on the wall at 0 and on the wall at size.
                hits_low = np.abs(n - u)
                hits_high = np.abs(n)
                gain.append(self.beta[2 * axis] ** hits_low * self.beta[2 * axis + 1] ** hits_high)
            coords.append(np.concatenate(positions))
            factors.append(np.concatenate(gain))
        x, y, z = np.meshgrid(coords[0], coords[1], coords[2], indexing="ij")
        gx, gy, gz = np.meshgrid(factors[0], factors[1], factors[2], indexing="ij")
        images = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
        gains = (gx * gy * gz).ravel()
        near = np.linalg.norm(images - centre, axis=1) <= max_distance
        return images[near], gains[near]


def schroeder_rt60(response, rate):
    """RT60 from the -5 to -25 dB slope of the backward-integrated energy."""
    return _t20(np.asarray(response) ** 2, rate)


def _t20(energy_per_sample, rate):
    energy = np.cumsum(energy_per_sample[::-1])[::-1]
    if energy[0] <= 0.0:
        return float("nan")
    edc = 10.0 * np.log10(np.maximum(energy / energy[0], 1e-30))
    start = np.argmax(edc <= -5.0)
    stop = np.argmax(edc <= -25.0)
    if stop <= start:
        return float("nan")
    t = np.arange(start, stop) / rate
    slope = np.polyfit(t, edc[start:stop], 1)[0]
    return float(-60.0 / slope) if slope < 0 else float("nan")


def response_length(rt60, rate):
    """Taps that hold the decay down to about -55 dB."""
    return int(np.ceil(0.92 * rt60 * rate)) + 2 * SINC_HALF_TAPS
