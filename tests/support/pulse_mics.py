#!/usr/bin/env python3
"""Virtual microphones on a private PulseAudio server.

Three kinds of microphone, all built from stock modules:

- paced (the default): a sine tone (module-sine into a null sink) -> module-loopback (50 ms) ->
  null sink -> module-remap-source on that sink's monitor. A reader gets audio in small steady
  steps, like a real capture device.
- burst: a bare module-sine-source. It delivers in ~2 s bursts, which is what some bugs need.
- multi: N tones, each looped into one channel of an N-channel null sink through a one-channel
  module-remap-sink, then one N-channel remap-source on the mix's monitor. Channel i carries the
  i-th frequency in WAV channel order, so a reader can check the order.

The microphone's name is the source name a client sees. Its helper sinks carry the name with a
"__" suffix, so they never clash with another microphone; they show up in device lists as sinks
and monitor sources, never as a plain source. The modules that make up a microphone are
remembered in a JSON state file beside the server socket, so `remove` takes away exactly those.

A new chain stays silent for about two seconds while the loopback fills, and its channels come up
one after another; `add` waits until every channel delivers sound without a gap (unless
--no-wait), so a test never records the silent start.

Command line (uses PULSE_SERVER and TAVRIX_E2E_DIR from the test environment):
    pulse_mics.py add NAME FREQ [--burst] [--description TEXT] [--default] [--no-wait]
    pulse_mics.py add-multi NAME FREQ,FREQ,... [--description TEXT] [--no-wait]
    pulse_mics.py remove NAME
    pulse_mics.py default NAME
    pulse_mics.py list
"""
from __future__ import annotations

import argparse
import array
import fcntl
import json
import os
import select
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

RATE = 48000
# A microphone counts as delivering once each channel has carried sound for half a second without
# a 10 ms block whose peak stays under SILENCE_PEAK (the tones peak near 16000).
BLOCK_FRAMES = RATE // 100
STEADY_FRAMES = RATE // 2
SILENCE_PEAK = 1000
# PulseAudio's channel positions in the order a WAV file of that many channels expects.
CHANNEL_ORDER = {
    1: ["mono"],
    2: ["front-left", "front-right"],
    3: ["front-left", "front-right", "front-center"],
    4: ["front-left", "front-right", "rear-left", "rear-right"],
    5: ["front-left", "front-right", "front-center", "rear-left", "rear-right"],
    6: ["front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"],
}


class PulseError(RuntimeError):
    pass


def _quote_description(text: str) -> str:
    # Module arguments are split on blanks unless quoted; the property list inside is parsed again,
    # so the description is quoted twice. Quotes inside the text would end either level early.
    if "'" in text or '"' in text:
        raise PulseError("a microphone description must not contain quotes")
    return f"\"device.description='{text}'\""


class Pulse:
    """Talks to one PulseAudio server through pactl."""

    def __init__(self, server: str, state_file: Path):
        self.server = server
        self.state_file = Path(state_file)

    def pactl(self, *args: str, check: bool = True) -> str:
        env = dict(os.environ, PULSE_SERVER=self.server)
        r = subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise PulseError(f"pactl {' '.join(args)}: {r.stderr.strip() or r.returncode}")
        return r.stdout

    def load(self, module: str, *args: str) -> int:
        out = self.pactl("load-module", module, *args).strip()
        try:
            return int(out)
        except ValueError as e:
            raise PulseError(f"load-module {module} printed {out!r}") from e

    @contextmanager
    def _state(self):
        self.state_file.parent.mkdir(parents=True, exist_ok=True)
        with open(self.state_file.with_suffix(".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                state = json.loads(self.state_file.read_text())
            except (FileNotFoundError, json.JSONDecodeError):
                state = {}
            yield state
            tmp = self.state_file.with_suffix(".tmp")
            tmp.write_text(json.dumps(state, indent=1))
            tmp.replace(self.state_file)

    def _build(self, name: str, steps) -> list[int]:
        with self._state() as state:
            if name in state:
                raise PulseError(f"microphone {name} exists already")
            # A failure half-way unloads what was already loaded, so no half-built chain stays.
            modules: list[int] = []
            try:
                for module, args in steps:
                    modules.append(self.load(module, *args))
            except PulseError:
                for m in reversed(modules):
                    self.pactl("unload-module", str(m), check=False)
                raise
            state[name] = modules
            return modules

    @staticmethod
    def _tone(sink: str, freq: float):
        # The tone plays into a sink of its own, so the only non-monitor source a client lists is
        # the microphone itself.
        return [("module-null-sink", [f"sink_name={sink}", "channels=1", f"rate={RATE}"]),
                ("module-sine", [f"sink={sink}", f"frequency={freq:g}"])]

    @staticmethod
    def _pace(source: str, sink: str):
        # The loopback asks both ends for 50 ms, which makes the sink render in small steady steps.
        return ("module-loopback", [f"source={source}", f"sink={sink}", "latency_msec=50",
                                    "source_dont_move=true", "sink_dont_move=true"])

    def add_mic(self, name: str, freq: float, *, burst: bool = False, description: str | None = None,
                make_default: bool = False, wait: bool = True) -> list[int]:
        desc = _quote_description(description or f"Virtual microphone {name}")
        if burst:
            steps = [("module-sine-source", [f"source_name={name}", f"frequency={freq:g}", f"rate={RATE}",
                                             f"source_properties={desc}"])]
        else:
            steps = [
                *self._tone(f"{name}__tone", freq),
                ("module-null-sink", [f"sink_name={name}__pace", "channels=1", f"rate={RATE}"]),
                self._pace(f"{name}__tone.monitor", f"{name}__pace"),
                ("module-remap-source", [f"master={name}__pace.monitor", f"source_name={name}", "channels=1",
                                         "channel_map=mono", "master_channel_map=mono", f"source_properties={desc}"]),
            ]
        modules = self._build(name, steps)
        if make_default:
            self.set_default(name)
        if wait:
            self.wait_for_sound(name)
        return modules

    def add_multi_mic(self, name: str, freqs: list[float], *, description: str | None = None,
                      wait: bool = True) -> list[int]:
        n = len(freqs)
        if n not in CHANNEL_ORDER or n < 2:
            raise PulseError(f"a multi-channel microphone needs 2 to 6 frequencies, got {n}")
        chmap = ",".join(CHANNEL_ORDER[n])
        desc = _quote_description(description or f"Virtual {n}-channel microphone {name}")
        steps = [("module-null-sink", [f"sink_name={name}__mix", f"channels={n}", f"channel_map={chmap}",
                                       f"rate={RATE}"])]
        for i, (freq, pos) in enumerate(zip(freqs, CHANNEL_ORDER[n])):
            steps += [
                *self._tone(f"{name}__tone{i}", freq),
                ("module-remap-sink", [f"sink_name={name}__ch{i}", f"master={name}__mix", "channels=1",
                                       "channel_map=mono", f"master_channel_map={pos}", "remix=no"]),
                self._pace(f"{name}__tone{i}.monitor", f"{name}__ch{i}"),
            ]
        steps.append(("module-remap-source", [f"master={name}__mix.monitor", f"source_name={name}", f"channels={n}",
                                              f"channel_map={chmap}", f"master_channel_map={chmap}",
                                              f"source_properties={desc}"]))
        modules = self._build(name, steps)
        if wait:
            self.wait_for_sound(name, n)
        return modules

    def wait_for_sound(self, name: str, channels: int = 1, timeout: float = 30.0) -> None:
        """Returns once every channel of the source has carried sound for STEADY_FRAMES on end.

        A chain's channels do not start together: a loopback may let through a first snatch of
        tone and then fall silent again for a few hundred milliseconds while it fills, the later
        a channel's chain was made the longer, and the more so the busier the machine. A first loud
        sample is no sign that the microphone now delivers; sound without a gap is. The span is
        counted in frames read, not on the clock, so a slow reader waits for the same sound.
        """
        env = dict(os.environ, PULSE_SERVER=self.server)
        proc = subprocess.Popen(["parec", "-d", name, "--raw", "--format=s16le", f"--rate={RATE}",
                                 f"--channels={channels}", "--latency-msec=10"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Frames each channel has sounded since its last silent block.
        sounding = [0] * channels
        deadline = time.monotonic() + timeout
        block = BLOCK_FRAMES * 2 * channels
        pending = b""
        try:
            while min(sounding) < STEADY_FRAMES:
                if time.monotonic() > deadline:
                    raise PulseError(f"microphone {name} gave no steady sound in {timeout:g} s "
                                     f"(frames of sound on end per channel: {sounding})")
                ready, _, _ = select.select([proc.stdout], [], [], 0.2)
                if not ready:
                    continue
                chunk = os.read(proc.stdout.fileno(), 9600)
                if not chunk:
                    raise PulseError(f"parec -d {name} ended: {proc.stderr.read().decode(errors='replace').strip()}")
                pending += chunk
                usable = len(pending) - len(pending) % block
                samples = array.array("h", pending[:usable])
                pending = pending[usable:]
                for start in range(0, len(samples), BLOCK_FRAMES * channels):
                    frames = samples[start:start + BLOCK_FRAMES * channels]
                    for c in range(channels):
                        loud = max(abs(v) for v in frames[c::channels]) > SILENCE_PEAK
                        sounding[c] = sounding[c] + BLOCK_FRAMES if loud else 0
        finally:
            proc.kill()
            proc.wait()

    def remove_mic(self, name: str) -> None:
        with self._state() as state:
            modules = state.pop(name, None)
            if modules is None:
                raise PulseError(f"no microphone {name}")
            # The source a client sees is the last module: it goes first, so a reader loses its
            # device at once instead of hearing silence from a half-dismantled chain.
            for m in reversed(modules):
                self.pactl("unload-module", str(m))

    def set_default(self, name: str) -> None:
        self.pactl("set-default-source", name)

    def sources(self) -> list[str]:
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").splitlines() if "\t" in line]

    def mics(self) -> dict[str, list[int]]:
        with self._state() as state:
            return dict(state)


def from_environment() -> Pulse:
    server = os.environ.get("PULSE_SERVER")
    root = os.environ.get("TAVRIX_E2E_DIR")
    if not server or not root:
        raise PulseError("PULSE_SERVER and TAVRIX_E2E_DIR must be set (run inside the test environment)")
    return Pulse(server, Path(root) / "pulse" / "mics.json")


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(prog="pulse_mics.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("add")
    a.add_argument("name")
    a.add_argument("freq", type=float)
    a.add_argument("--burst", action="store_true")
    a.add_argument("--description")
    a.add_argument("--default", action="store_true")
    a.add_argument("--no-wait", action="store_true")
    m = sub.add_parser("add-multi")
    m.add_argument("name")
    m.add_argument("freqs")
    m.add_argument("--description")
    m.add_argument("--no-wait", action="store_true")
    r = sub.add_parser("remove")
    r.add_argument("name")
    d = sub.add_parser("default")
    d.add_argument("name")
    sub.add_parser("list")
    args = p.parse_args(argv)
    try:
        pulse = from_environment()
        if args.cmd == "add":
            pulse.add_mic(args.name, args.freq, burst=args.burst, description=args.description,
                          make_default=args.default, wait=not args.no_wait)
        elif args.cmd == "add-multi":
            pulse.add_multi_mic(args.name, [float(f) for f in args.freqs.split(",")], description=args.description,
                                wait=not args.no_wait)
        elif args.cmd == "remove":
            pulse.remove_mic(args.name)
        elif args.cmd == "default":
            pulse.set_default(args.name)
        elif args.cmd == "list":
            print(json.dumps(pulse.mics()))
    except PulseError as e:
        print(f"pulse_mics: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
