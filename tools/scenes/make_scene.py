#!/usr/bin/python3
"""Writes one simulated acoustic scene of a laptop call into a folder.

The scene: a shoebox room (image-source responses), a laptop with a 2- or
4-microphone array at the top of its lid and two loudspeakers at its base, a
far-end talker played through those loudspeakers (stereo, partly correlated,
or mono-compatible L = R; 100 ms render delay by default; optionally a mildly
non-linear driver), a near-end talker in front of the screen, diffuse and/or
fan noise, and a second talker as interferer, all in a timeline of segments
(far-end only, near-end only, double talk, pauses).

Files written (32-bit float WAV, one column per microphone unless said):
  capture.wav        what the microphones record: the sum of the four below
  reference.wav      the loopback reference, 2 channels: what the machine plays
  near.wav           the near-end talker as received at every microphone
  echo.wav           the loudspeakers' sound at every microphone
  noise.wav          diffuse and fan noise at every microphone
  interferer.wav     the second talker at every microphone
  near_direct.wav    1 channel: the direct path of the near-end talker at
                     microphone 0 (dry speech, delayed and attenuated)
  scene.json         the manifest: rate, geometry, segments, delays, levels
  scene.txt          the facts a C++ benchmark needs, one "key values" line
                     each: rate, channels, frames, the delays, and one
                     "segment KIND START STOP" line per segment (samples)

Run with /usr/bin/python3 (Debian's numpy and scipy) and espeak-ng installed.
"""

import argparse
import json
import os
import sys

import numpy as np
from scipy import signal
from scipy.io import wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import far_end  # noqa: E402
import image_source_room  # noqa: E402
import noise_fields  # noqa: E402
import scene_layout  # noqa: E402
import talkers  # noqa: E402

SEGMENT_KINDS = {
    # kind: (far end talks, near end talks)
    "pause": (False, False),
    "far": (True, False),
    "near": (False, True),
    "double": (True, True),
}

DEFAULT_SEGMENTS = "pause:1,far:10,double:5,far:4,near:4,pause:1"


class SceneError(Exception):
    pass


def parse_segments(text, rate):
    segments = []
    position = 0
    for item in text.split(","):
        kind, _, seconds = item.strip().partition(":")
        if kind not in SEGMENT_KINDS:
            raise SceneError(f"segment '{item}': kind must be one of {', '.join(SEGMENT_KINDS)}")
        try:
            length = float(seconds)
        except ValueError:
            raise SceneError(f"segment '{item}': the length must be seconds, as in far:10")
        if not 0.0 < length <= 600.0:
            raise SceneError(f"segment '{item}': the length must lie in (0, 600] s")
        count = int(round(length * rate))
        segments.append({"kind": kind, "start": position, "stop": position + count})
        position += count
    if position > 3600 * rate:
        raise SceneError("the scene may last at most one hour")
    return segments


def active_ranges(segments, talker_index):
    ranges = []
    for s in segments:
        if SEGMENT_KINDS[s["kind"]][talker_index]:
            if ranges and ranges[-1][1] == s["start"]:
                ranges[-1] = (ranges[-1][0], s["stop"])
            else:
                ranges.append((s["start"], s["stop"]))
    return ranges


def active_power(x, rate):
    """Mean power over the 20 ms frames within 40 dB of the loudest frame
    (a simple active speech level); 0 for silence."""
    frame = int(0.02 * rate)
    count = len(x) // frame
    if count == 0:
        return 0.0
    power = np.mean(x[: count * frame].reshape(count, frame) ** 2, axis=1)
    peak = power.max()
    if peak <= 0.0:
        return 0.0
    return float(power[power > peak * 1e-4].mean())


def db(power_ratio):
    return float(10.0 * np.log10(max(power_ratio, 1e-30)))


def convolve_rows(x, responses, total):
    """x (1-D) through each response row, cut to total samples."""
    return np.stack([signal.oaconvolve(x, h)[:total] for h in responses])


def build(args):
    rate = args.rate
    segments = parse_segments(args.segments, rate)
    total = segments[-1]["stop"]
    rng = np.random.default_rng(args.seed)
    room = image_source_room.ShoeboxRoom(scene_layout.ROOM_SIZE, args.rt60, rate)
    mics = scene_layout.microphones(args.array)
    channels = len(mics)
    length = image_source_room.response_length(args.rt60, rate)
    nominal = 10.0 ** (args.level / 10.0)  # active power of the near end at microphone 0

    far_ranges = active_ranges(segments, 0)
    near_ranges = active_ranges(segments, 1)

    # Near-end talker.
    near_position = scene_layout.near_talker()
    near_responses = room.impulse_responses(near_position, mics, length)
    near_dry = talkers.fill_segments(talkers.synthesise("near", rate), near_ranges, total, rate)
    near = convolve_rows(near_dry, near_responses, total)
    near_level = active_power(near[0], rate)
    near_scale = np.sqrt(nominal / near_level) if near_level > 0.0 else 0.0
    near *= near_scale
    direct_distance = float(np.linalg.norm(near_position - mics[0]))
    direct_delay = direct_distance / image_source_room.SPEED_OF_SOUND * rate
    direct_response = room.direct_response(near_position, mics[0], length)
    near_direct = signal.oaconvolve(near_dry, direct_response)[:total] * near_scale

    # Far end: the reference and its echo.
    bulk = int(round(args.bulk_delay_ms * 1e-3 * rate))
    reference = np.zeros((2, total))
    echo = np.zeros((channels, total))
    speakers = scene_layout.loudspeakers()
    if args.reference != "none" and far_ranges:
        far_source = far_end.music(rate) if args.far_signal == "music" else talkers.synthesise("far", rate)
        far_speech = talkers.fill_segments(far_source, far_ranges, total, rate)
        reference = far_end.stereo_reference(far_speech, rate, args.reference, rng)
        delayed = np.zeros_like(reference)
        delayed[:, bulk:] = reference[:, : total - bulk]
        driven = far_end.loudspeaker(delayed, rate, args.nonlinear)
        for side in range(2):
            responses = room.impulse_responses(speakers[side], mics, length)
            echo += convolve_rows(driven[side], responses, total)
        echo_level = active_power(echo[0], rate)
        if echo_level > 0.0:
            echo *= np.sqrt(nominal / 10.0 ** (args.ser / 10.0) / echo_level)
    echo_distance = float(np.linalg.norm(speakers - mics[0], axis=1).min())

    # Noise: diffuse field and/or a fan, scaled together to the SNR.
    noise = np.zeros((channels, total))
    fan_position = scene_layout.fan(args.fan_angle)
    if args.noise in ("diffuse", "diffuse+fan"):
        noise += noise_fields.diffuse_field(mics, total, rate, args.noise_colour, rng)
    if args.noise in ("fan", "diffuse+fan"):
        fan_responses = room.impulse_responses(fan_position, mics, length)
        fan = convolve_rows(noise_fields.fan_signal(total, rate, rng), fan_responses, total)
        # Diffuse and fan noise contribute equal power when both are present.
        fan *= np.sqrt(np.mean(noise[0] ** 2) / np.mean(fan[0] ** 2)) if args.noise == "diffuse+fan" else 1.0
        noise += fan
    if args.noise != "none":
        noise *= np.sqrt(nominal / 10.0 ** (args.snr / 10.0) / np.mean(noise[0] ** 2))

    # Interfering talker, talking throughout.
    interferer = np.zeros((channels, total))
    interferer_position = scene_layout.interfering_talker(args.interferer_angle)
    if args.interferer:
        dry = talkers.fill_segments(talkers.synthesise("interferer", rate), [(0, total)], total, rate)
        interferer = convolve_rows(dry, room.impulse_responses(interferer_position, mics, length), total)
        interferer *= np.sqrt(nominal / 10.0 ** (args.sir / 10.0) / active_power(interferer[0], rate))

    capture = near + echo + noise + interferer
    peak = float(np.max(np.abs(capture)))
    if peak >= 1.0:
        raise SceneError(f"the capture would clip (peak {peak:.2f}); lower --level or raise --ser")

    return {
        "rate": rate, "channels": channels, "frames": total, "segments": segments,
        "capture": capture, "reference": reference, "near": near, "echo": echo, "noise": noise,
        "interferer": interferer, "near_direct": near_direct[None, :],
        "positions": {
            "microphones": mics.tolist(), "loudspeakers": speakers.tolist(),
            "near_talker": near_position.tolist(),
            "interferer": interferer_position.tolist() if args.interferer else None,
            "fan": fan_position.tolist() if args.noise in ("fan", "diffuse+fan") else None,
        },
        "near_direct_delay_samples": direct_delay,
        "bulk_delay_samples": bulk,
        "echo_direct_delay_samples": bulk + echo_distance / image_source_room.SPEED_OF_SOUND * rate,
        "rt60": {"requested": args.rt60, "walls_absorption": room.alpha.round(4).tolist(),
                 "near_talker_to_mic0": image_source_room.schroeder_rt60(near_responses[0], rate)},
        "measured": {
            "near_active_dbfs": db(active_power(near[0], rate)),
            "ser_db": db(active_power(near[0], rate) / active_power(echo[0], rate))
            if np.any(echo) and near_ranges else None,
            "snr_db": db(nominal / np.mean(noise[0] ** 2)) if np.any(noise) else None,
            "sir_db": db(nominal / active_power(interferer[0], rate)) if np.any(interferer) else None,
            "capture_peak": peak,
        },
    }


def write(folder, scene, args):
    os.makedirs(folder, exist_ok=True)
    rate = scene["rate"]
    files = {}
    for name in ("capture", "reference", "near", "echo", "noise", "interferer", "near_direct"):
        path = os.path.join(folder, f"{name}.wav")
        wavfile.write(path, rate, np.ascontiguousarray(scene[name].T.astype(np.float32)))
        files[name] = f"{name}.wav"
    segments = [{"kind": s["kind"], "start": s["start"], "stop": s["stop"],
                 "start_seconds": s["start"] / rate, "stop_seconds": s["stop"] / rate} for s in scene["segments"]]
    manifest = {
        "rate": rate, "channels": scene["channels"], "frames": scene["frames"], "files": files,
        "array": args.array, "array_description": scene_layout.ARRAYS[args.array][0],
        "room_size": list(scene_layout.ROOM_SIZE), "positions": scene["positions"],
        "reference": args.reference, "far_signal": args.far_signal, "nonlinear_loudspeaker": args.nonlinear,
        "noise": args.noise, "noise_colour": args.noise_colour, "interferer": args.interferer,
        "segments": segments,
        "near_direct_delay_samples": scene["near_direct_delay_samples"],
        "bulk_delay_samples": scene["bulk_delay_samples"],
        "echo_direct_delay_samples": scene["echo_direct_delay_samples"],
        "rt60": scene["rt60"],
        "requested": {"level_dbfs": args.level, "ser_db": args.ser, "snr_db": args.snr, "sir_db": args.sir,
                      "seed": args.seed, "interferer_angle": args.interferer_angle, "fan_angle": args.fan_angle},
        "measured": scene["measured"],
    }
    with open(os.path.join(folder, "scene.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    with open(os.path.join(folder, "scene.txt"), "w") as f:
        f.write(f"rate {rate}\nchannels {scene['channels']}\nframes {scene['frames']}\n")
        f.write(f"bulk_delay_samples {scene['bulk_delay_samples']}\n")
        f.write(f"echo_direct_delay_samples {scene['echo_direct_delay_samples']:.3f}\n")
        f.write(f"near_direct_delay_samples {scene['near_direct_delay_samples']:.3f}\n")
        for s in scene["segments"]:
            f.write(f"segment {s['kind']} {s['start']} {s['stop']}\n")


def parse_arguments(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, help="folder to write the scene into (created if missing)")
    p.add_argument("--array", default="laptop2", choices=sorted(scene_layout.ARRAYS), help="microphone array")
    p.add_argument("--rate", type=int, default=16000, help="sample rate in Hz (8000..48000, default 16000)")
    p.add_argument("--rt60", type=float, default=0.35, help="reverberation time in s (0.2..0.6, default 0.35)")
    p.add_argument("--segments", default=DEFAULT_SEGMENTS,
                   help="timeline as kind:seconds,... with kinds pause, far, near, double "
                        f"(default {DEFAULT_SEGMENTS})")
    p.add_argument("--reference", default="stereo", choices=["stereo", "mono", "none"],
                   help="far-end render signal: partly correlated stereo, L = R, or nothing played")
    p.add_argument("--far-signal", default="speech", choices=["speech", "music"],
                   help="what the far end plays: a talker, or music (held chords, 24 tones at a time)")
    p.add_argument("--nonlinear", action="store_true", help="mildly non-linear loudspeaker")
    p.add_argument("--bulk-delay-ms", type=float, default=100.0,
                   help="render delay between the reference and the loudspeaker in ms (0..500, default 100)")
    p.add_argument("--level", type=float, default=-28.0,
                   help="active level of the near end at microphone 0 in dBFS (default -28)")
    p.add_argument("--ser", type=float, default=0.0,
                   help="near-end to echo ratio at microphone 0 in dB (default 0)")
    p.add_argument("--noise", default="diffuse", choices=["none", "diffuse", "fan", "diffuse+fan"],
                   help="noise kind (default diffuse)")
    p.add_argument("--noise-colour", default="pink", choices=["pink", "brown", "white"],
                   help="spectrum of the diffuse noise (default pink)")
    p.add_argument("--snr", type=float, default=30.0,
                   help="near-end to noise ratio at microphone 0 in dB (default 30)")
    p.add_argument("--interferer", action="store_true", help="a second talker, talking throughout")
    p.add_argument("--sir", type=float, default=10.0,
                   help="near-end to interfering talker ratio at microphone 0 in dB (default 10)")
    p.add_argument("--interferer-angle", type=float, default=30.0,
                   help="azimuth of the second talker off the near-end talker in degrees (default 30)")
    p.add_argument("--fan-angle", type=float, default=-30.0,
                   help="azimuth of the fan off the near-end talker in degrees (default -30)")
    p.add_argument("--seed", type=int, default=1, help="seed of the noise generators (default 1)")
    args = p.parse_args(argv)
    if not 8000 <= args.rate <= 48000:
        p.error("--rate must lie in 8000..48000")
    if not 0.2 <= args.rt60 <= 0.6:
        p.error("--rt60 must lie in 0.2..0.6 s")
    if not 0.0 <= args.bulk_delay_ms <= 500.0:
        p.error("--bulk-delay-ms must lie in 0..500")
    if not -60.0 <= args.level <= -6.0:
        p.error("--level must lie in -60..-6 dBFS")
    for name in ("ser", "snr", "sir"):
        if not -30.0 <= getattr(args, name) <= 80.0:
            p.error(f"--{name} must lie in -30..80 dB")
    for name in ("interferer_angle", "fan_angle"):
        if not -90.0 <= getattr(args, name) <= 90.0:
            p.error(f"--{name.replace('_', '-')} must lie in -90..90 degrees")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    try:
        scene = build(args)
        write(args.out, scene, args)
    except (SceneError, ValueError, talkers.SynthesisError, OSError) as error:
        print(f"make_scene.py: error: {error}", file=sys.stderr)
        return 1
    m = scene["measured"]
    parts = [f"{args.out}: {scene['channels']} mic, {scene['frames'] / scene['rate']:.1f} s"]
    for key, label in (("ser_db", "SER"), ("snr_db", "SNR"), ("sir_db", "SIR")):
        if m[key] is not None:
            parts.append(f"{label} {m[key]:.1f} dB")
    print(", ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
