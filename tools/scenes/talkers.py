"""Speech of the scene's talkers, synthesised with espeak-ng.

Each talker reads a long text once in its own voice; the result is resampled
to the scene rate (scipy's polyphase resampler) and its consecutive pieces
fill the talker's active segments, so that the speech runs on across segments
with espeak's natural pauses between sentences.
"""

import os
import shutil
import subprocess
import tempfile
from fractions import Fraction

import numpy as np
from scipy import signal
from scipy.io import wavfile

VOICES = {
    "far": ("en-us+m3", 165),
    "near": ("en-gb+f3", 155),
    "interferer": ("en-gb-scotland+m1", 175),
}

TEXTS = {
    "far": ("Good morning everyone, thank you for joining the call today. "
            "Before we start, let me share the agenda for this meeting. "
            "First we will review the numbers from last quarter, then we will talk about the new schedule. "
            "The team in the north office has finished the first phase of the project. "
            "We expect the second phase to take about six weeks, starting next Monday. "
            "Please send me your questions by the end of the week, so that we can prepare the answers. "
            "I also want to thank the support group for their quick work on the release. "
            "Now let us look at the first chart, which shows the weekly results."),
    "near": ("Yes, I can hear you clearly, thanks for the summary. "
             "I have a short question about the schedule for the second phase. "
             "Could we move the review meeting to Thursday afternoon instead? "
             "Our group is still waiting for the test results from the laboratory. "
             "We should have them by Wednesday evening at the latest. "
             "Otherwise the plan looks fine to me, and the budget is within the limits we agreed on. "
             "I will send the updated figures to everyone after this call."),
    "interferer": ("Did anyone see where I put the blue folder with the invoices? "
                   "I think it was on the shelf next to the printer this morning. "
                   "The delivery van is coming at three, so we need to pack the boxes before lunch. "
                   "Can you ask Peter whether the meeting room is free tomorrow? "
                   "The coffee machine on the second floor is broken again. "
                   "Let us order some new chairs for the kitchen as well."),
}


class SynthesisError(RuntimeError):
    pass


def synthesise(role, rate):
    """The role's whole text as float samples at `rate`, peak-normalised."""
    if shutil.which("espeak-ng") is None:
        raise SynthesisError("espeak-ng is not installed (Debian package espeak-ng)")
    voice, words_per_minute = VOICES[role]
    with tempfile.TemporaryDirectory(prefix="scene-speech-") as folder:
        path = os.path.join(folder, "speech.wav")
        try:
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(words_per_minute), "-w", path, TEXTS[role]],
                           check=True, capture_output=True, timeout=60)
        except subprocess.CalledProcessError as error:
            message = error.stderr.decode(errors="replace").strip()
            raise SynthesisError(f"espeak-ng failed for voice {voice}: {message}")
        except subprocess.TimeoutExpired:
            raise SynthesisError("espeak-ng did not finish within 60 s")
        source_rate, samples = wavfile.read(path)
    x = samples.astype(np.float64)
    if samples.dtype == np.int16:
        x /= 32768.0
    if x.ndim > 1:
        x = x.mean(axis=1)
    ratio = Fraction(int(rate), int(source_rate)).limit_denominator(2000)
    y = signal.resample_poly(x, ratio.numerator, ratio.denominator)
    peak = np.max(np.abs(y))
    if peak <= 0.0:
        raise SynthesisError(f"espeak-ng produced silence for voice {voice}")
    return y / peak


def fill_segments(speech, active, total, rate, fade_seconds=0.01):
    """A track of `total` samples with consecutive speech in the active
    (start, stop) sample ranges and silence elsewhere; the speech wraps round
    when it runs out. Each cut is faded in and out."""
    out = np.zeros(total)
    fade = int(fade_seconds * rate)
    position = 0
    for start, stop in active:
        need = stop - start
        piece = np.take(speech, np.arange(position, position + need), mode="wrap")
        position = (position + need) % len(speech)
        if fade > 0 and need > 2 * fade:
            ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
            piece[:fade] *= ramp
            piece[-fade:] *= ramp[::-1]
        out[start:stop] = piece
    return out
