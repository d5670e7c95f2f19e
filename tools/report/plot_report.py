#!/usr/bin/python3
"""Draws report.png for the demo and for ./dev.sh report: spectrograms of
microphone 0 and of the processed output, the echo reduction (ERLE) over
time and the levels over time.

The levels and ERLE come from the CSV that `tessaro-report ... --series`
writes (frames of 32 ms in the band above 150 Hz, outputs already aligned
with the microphone), so the picture shows the same frames the table
measures; this script only smooths and draws them. Its `kind` column
shades the stretches of the call (far end only, double talk, near end only,
pause) or, for a recording, the playback found in the reference.

Run with /usr/bin/python3 (Debian's numpy, scipy and matplotlib).
"""

import argparse
import csv
import math
import sys

import numpy as np

KINDS = {
    # kind: (label, colour)
    "far": ("far end only", "#f4c7a1"),
    "double": ("double talk", "#e8a0a0"),
    "near": ("near end only", "#a9d3a0"),
    "pause": ("pause", "#d0d0d0"),
}


class PlotError(Exception):
    pass


def read_wav_channel0(path):
    import warnings
    from scipy.io import wavfile
    try:
        # libsndfile's files carry a PEAK chunk that scipy skips with a warning.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", wavfile.WavFileWarning)
            rate, data = wavfile.read(path)
    except (OSError, ValueError) as error:
        raise PlotError(f"cannot read '{path}': {error}")
    data = np.asarray(data)
    if data.ndim > 1:
        data = data[:, 0]
    if data.dtype.kind == "i":
        data = data / float(2 ** (8 * data.dtype.itemsize - 1))
    elif data.dtype.kind == "u":
        data = (data.astype(np.float64) - 128.0) / 128.0
    return rate, data.astype(np.float64)


def read_series(path):
    try:
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
    except OSError as error:
        raise PlotError(f"cannot read '{path}': {error}")
    if len(rows) < 2 or rows[0][:3] != ["time_s", "kind", "mic0_dbfs"]:
        raise PlotError(f"'{path}' is not a series file of tessaro-report")
    header, body = rows[0], rows[1:]

    def column(index):
        return np.array([float(r[index]) if r[index] != "" else math.nan for r in body])

    series = {"time": column(0), "kind": [r[1] for r in body], "mic": column(2), "outputs": []}
    for i in range(3, len(header), 2):
        series["outputs"].append({"label": header[i][: -len("_dbfs")], "level": column(i), "erle": column(i + 1)})
    return series


def smooth_db(values_db, frames):
    """Power average over a sliding window of frames, back in dB; NaN frames
    are left out of each window and stay NaN."""
    power = np.where(np.isnan(values_db), 0.0, 10.0 ** (values_db / 10.0))
    present = (~np.isnan(values_db)).astype(float)
    kernel = np.ones(frames)
    total = np.convolve(power, kernel, mode="same")
    count = np.convolve(present, kernel, mode="same")
    out = np.full_like(values_db, math.nan)
    keep = (count > 0.5 * frames) & ~np.isnan(values_db)
    out[keep] = 10.0 * np.log10(np.maximum(total[keep] / count[keep], 1e-20))
    return out


def windowed_erle(mic_db, out_db, erle_db, frames):
    """ERLE over a window of the latest `frames` frames: microphone power over
    output power, both summed over the window's echo frames (those with an
    ERLE value), as the metrics' time-to-20-dB window takes it."""
    echo = ~np.isnan(erle_db)
    mic = np.where(echo, 10.0 ** (mic_db / 10.0), 0.0)
    out = np.where(echo, 10.0 ** (np.nan_to_num(out_db, nan=-200.0) / 10.0), 0.0)
    kernel = np.ones(frames)
    mic_sum = np.convolve(mic, kernel)[: len(mic)]
    out_sum = np.convolve(out, kernel)[: len(out)]
    count = np.convolve(echo.astype(float), kernel)[: len(mic)]
    result = np.full_like(mic_db, math.nan)
    keep = echo & (count >= 0.5 * frames)
    result[keep] = 10.0 * np.log10(np.maximum(mic_sum[keep], 1e-20) / np.maximum(out_sum[keep], 1e-20))
    return result


def spans(kinds, times, frame_seconds):
    """(kind, start, stop) runs of equal kind."""
    runs = []
    for kind, t in zip(kinds, times):
        start = t - frame_seconds / 2
        if runs and runs[-1][0] == kind:
            runs[-1][2] = start + frame_seconds
        else:
            runs.append([kind, start, start + frame_seconds])
    return [r for r in runs if r[0] in KINDS]


def shade(ax, runs):
    for kind, start, stop in runs:
        ax.axvspan(start, stop, color=KINDS[kind][1], alpha=0.45, lw=0)


def power_spectrogram(x, rate):
    from scipy import signal
    f, _, s = signal.spectrogram(x, fs=rate, nperseg=512, noverlap=256, window="hann", mode="psd")
    return f, 10.0 * np.log10(np.maximum(s, 1e-14))


def spectrogram(ax, f, s_db, top, title, duration):
    """One spectrogram on a scale of 70 dB below `top`."""
    image = ax.imshow(s_db, origin="lower", aspect="auto", extent=(0.0, duration, 0.0, f[-1] / 1000.0),
                      vmin=top - 70.0, vmax=top, cmap="magma", interpolation="nearest")
    ax.set_ylabel("kHz")
    ax.set_title(title, loc="left", fontsize=10)
    ax.set_ylim(0.0, min(8.0, f[-1] / 1000.0))
    return image


def draw(args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    series = read_series(args.series)
    if not series["outputs"]:
        raise PlotError(f"'{args.series}' holds no output")
    rate_in, mic = read_wav_channel0(args.input)
    rate_out, out = read_wav_channel0(args.output)
    times = series["time"]
    frame_seconds = float(times[1] - times[0]) if len(times) > 1 else 0.032
    duration = len(mic) / rate_in
    runs = spans(series["kind"], times, frame_seconds)
    window = max(1, int(round(0.5 / frame_seconds)))

    fig, axes = plt.subplots(4, 1, figsize=(11, 9.6), sharex=True, layout="constrained",
                             gridspec_kw={"height_ratios": [1.0, 1.0, 0.9, 0.9]})
    fig.suptitle(args.title, fontsize=11, x=0.01, ha="left")
    f_in, s_in = power_spectrogram(mic, rate_in)
    f_out, s_out = power_spectrogram(out, rate_out)
    top = float(np.ceil(np.percentile(s_in, 99.5) / 5.0) * 5.0)
    spectrogram(axes[0], f_in, s_in, top, "Microphone 0, as captured", duration)
    image = spectrogram(axes[1], f_out, s_out, top,
                        f"Output of the mode effect ({args.output_label}), shown as it leaves: "
                        "later than the microphone by its latency", duration)
    bar = fig.colorbar(image, ax=axes.tolist(), pad=0.01, fraction=0.02, aspect=50)
    bar.set_label("spectrograms: dB/Hz")

    ax = axes[2]
    shade(ax, runs)
    colours = ["#1f4e9c", "#c0392b", "#2e8b57", "#8e44ad"]
    for i, o in enumerate(series["outputs"]):
        erle = windowed_erle(series["mic"], o["level"], o["erle"], window)
        # The first output (the one in the spectrogram) on top.
        ax.plot(times, erle, color=colours[i % len(colours)], lw=1.8 if i == 0 else 1.0, zorder=3 if i == 0 else 2,
                label=o["label"])
    ax.axhline(0.0, color="black", lw=0.6)
    ax.set_ylabel("ERLE, dB")
    ax.set_title(args.erle_title, loc="left", fontsize=10)
    ax.legend(loc="upper left", fontsize=8, ncol=len(series["outputs"]), framealpha=0.9)
    finite = [v for o in series["outputs"] for v in windowed_erle(series["mic"], o["level"], o["erle"], window)
              if np.isfinite(v)]
    ax.set_ylim(min(-5.0, min(finite, default=0.0) - 2.0), max(30.0, max(finite, default=0.0) + 8.0))

    ax = axes[3]
    shade(ax, runs)
    ax.plot(times, smooth_db(series["mic"], window // 2 or 1), color="#555555", lw=1.0, label="microphone 0")
    for i, o in enumerate(series["outputs"]):
        ax.plot(times, smooth_db(o["level"], window // 2 or 1), color=colours[i % len(colours)],
                lw=1.4 if i == 0 else 0.8, zorder=3 if i == 0 else 2, label=f"output, {o['label']}")
    ax.set_ylabel("level, dBFS")
    ax.set_xlabel("time, s")
    ax.set_title("Level over time (0.25 s windows, band above 150 Hz; outputs shifted back by their latency)",
                 loc="left", fontsize=10)
    handles, labels = ax.get_legend_handles_labels()
    kinds_seen = [k for k in KINDS if any(r[0] == k for r in runs)]
    handles += [Patch(color=KINDS[k][1], alpha=0.6) for k in kinds_seen]
    labels += [KINDS[k][0] if not args.recording else "reference plays" for k in kinds_seen]
    ax.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, -0.28), fontsize=8, ncol=4, frameon=False)
    finite = series["mic"][np.isfinite(series["mic"])]
    floor = max(-100.0, float(np.percentile(finite, 2)) - 15.0) if finite.size else -100.0
    ax.set_ylim(floor, 0.0)
    ax.set_xlim(0.0, duration)

    save_small_png(fig, args.png, args.dpi)
    plt.close(fig)


def save_small_png(fig, path, dpi):
    """The picture with a palette of 256 colours (a third of the size of a
    full-colour PNG of spectrograms); full colour when Pillow is missing."""
    import io
    try:
        from PIL import Image
    except ImportError:
        fig.savefig(path, dpi=dpi)
        return
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=dpi)
    buffer.seek(0)
    try:
        Image.open(buffer).convert("RGB").quantize(colors=256, method=Image.Quantize.FASTOCTREE).save(path, optimize=True)
    except OSError as error:
        raise PlotError(f"cannot write '{path}': {error}")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--series", required=True, help="CSV written by tessaro-report --series")
    p.add_argument("--input", required=True, help="the capture (microphone 0 is drawn)")
    p.add_argument("--output", required=True, help="the processed capture (channel 0 is drawn)")
    p.add_argument("--output-label", default="default.reg", help="what the drawn output was processed with")
    p.add_argument("--png", required=True, help="picture to write")
    p.add_argument("--title", default="Capture mode effect", help="title of the picture")
    p.add_argument("--erle-title", default="Echo reduction (ERLE) over time: microphone 0 over output power in "
                                           "far-end-only frames, 0.5 s windows")
    p.add_argument("--recording", action="store_true", help="shaded stretches are detected playback")
    p.add_argument("--dpi", type=int, default=80)
    args = p.parse_args(argv)
    try:
        draw(args)
    except PlotError as error:
        print(f"plot_report.py: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
