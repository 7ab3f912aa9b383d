#!/usr/bin/env python3
"""A private desktop session for one end-to-end test.

Run a test inside it:

    python3 tests/support/e2e_env.py [options] -- COMMAND [ARGS...]

or, from Python, `with TestEnv(...) as env: subprocess.run(cmd, env=env.environ)`.

Everything lives in a fresh temporary folder: a test HOME with its XDG folders and a configured
Downloads folder, an Xvfb display on a number the X server picks itself (-displayfd, so parallel
tests never collide), optionally openbox and trayer, a private session D-Bus, and a PulseAudio
server on a private socket with a null sink and virtual microphones (see pulse_mics.py). With
--net the whole run happens in a new network namespace that has only `lo`, so nothing a test
starts can reach beyond loopback.

Every process the environment starts is stopped by PID when the command ends. Every process the
command starts inherits TAVRIX_E2E_RUN, and run as a program the environment is a child subreaper,
so whatever the command leaves behind stays below it in the process tree even after its parent
has gone. Whatever still carries the mark or still hangs below the environment after the command
and the services are gone is a leak: it is killed, listed on stderr, and the run fails.

The command's exit status becomes this program's exit status (1 on a leak, 125 when the
environment itself could not be set up).
"""
from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from xml.sax.saxutils import escape as xml_escape

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pulse_mics  # noqa: E402

PKI_DIR = Path(os.environ.get("TAVRIX_E2E_PKI", "/var/lib/tavrix-e2e/pki"))
DEFAULT_MICS = [("mic_440", 440.0), ("mic_880", 880.0)]
SETUP_FAILED = 125


class SetupError(RuntimeError):
    pass


def _become_subreaper():
    # Orphans of the command are re-parented to this process instead of init, so a process the
    # command leaves behind is found through the process tree, which does not change under it the
    # way its environment does (a process in the middle of exec shows an empty environment).
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SetupError(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")


def _die_with_parent():
    # A service must not outlive the environment even when the environment is killed outright.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(what: str, check, timeout: float, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SetupError(f"{what} did not come up within {timeout:g} s")
        time.sleep(interval)


@dataclass
class Service:
    name: str
    proc: subprocess.Popen
    log: Path


@dataclass
class Mic:
    name: str
    freqs: list[float]
    burst: bool = False


@dataclass
class TestEnv:
    x: bool = True
    wm: bool = True
    tray: bool = False
    dbus: bool = True
    pulse: bool = True
    mics: list[Mic] = field(default_factory=lambda: [Mic(n, [f]) for n, f in DEFAULT_MICS])
    screen: str = "1920x1080x24"
    keep: bool = False
    fake_xdg_open: bool = False
    # (bus name, program): services the bus could start, as a desktop's installed daemons are.
    startable: list[tuple[str, str]] = field(default_factory=list)
    root: Path | None = None
    # Set when this process is the subreaper of everything the test starts (see main()).
    subreaper: bool = False
    environ: dict[str, str] = field(default_factory=dict)
    services: list[Service] = field(default_factory=list)

    # ---- set-up -------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        leaks = self.stop()
        if leaks and exc[0] is None:
            raise RuntimeError(f"processes left running: {leaks}")

    def start(self) -> dict[str, str]:
        base = os.environ.get("TAVRIX_E2E_TMP", "/tmp")
        self.root = Path(tempfile.mkdtemp(prefix="tavrix-e2e-", dir=base))
        r = self.root
        home = r / "home"
        dirs = {
            "HOME": home,
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_DATA_HOME": home / ".local" / "share",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_STATE_HOME": home / ".local" / "state",
            "XDG_RUNTIME_DIR": r / "runtime",
            "TMPDIR": r / "tmp",
        }
        for d in [*dirs.values(), r / "logs", r / "pulse", home / "Downloads"]:
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(dirs["XDG_RUNTIME_DIR"], 0o700)

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "PULSE_", "XDG_", "WAYLAND_", "QT_", "QTWEBENGINE_"))
               and k not in ("DISPLAY", "XAUTHORITY", "SESSION_MANAGER")}
        env.update({k: str(v) for k, v in dirs.items()})
        env.update({
            "TAVRIX_E2E_DIR": str(r),
            "TAVRIX_E2E_RUN": str(r),
            "LANG": os.environ.get("LANG") or "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            # The web engine refuses to start its sandbox as root; tests only, never the product.
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        })
        if self.fake_xdg_open:
            env["PATH"] = f"{HERE / 'fake-bin'}{os.pathsep}{env.get('PATH', '')}"
        ca = PKI_DIR / "ca.crt"
        if ca.exists():
            env["TAVRIX_E2E_PKI"] = str(PKI_DIR)
            env["NODE_EXTRA_CA_CERTS"] = str(ca)
        self.environ = env

        # xdg-user-dir reads this file; without it the Downloads lookup falls back to HOME.
        (dirs["XDG_CONFIG_HOME"] / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # A libpulse client must never start a server of its own behind the test's back.
        (dirs["XDG_CONFIG_HOME"] / "pulse").mkdir(exist_ok=True)
        (dirs["XDG_CONFIG_HOME"] / "pulse" / "client.conf").write_text("autospawn = no\n")
        self._trust_test_ca_in_browser(home, ca)

        if self.x:
            self._start_x()
            if self.wm:
                self._start_openbox()
            if self.tray:
                self._start_trayer()
        self._plant_startable_services(dirs["XDG_DATA_HOME"])
        if self.dbus:
            self._start_dbus()
        if self.pulse:
            self._start_pulse()
        return env

    def _spawn(self, name: str, argv: list[str], *, pass_fds=(), stdout=None) -> Service:
        log = self.root / "logs" / f"{name}.log"
        with open(log, "ab") as logf:
            proc = subprocess.Popen(argv, env=self.environ, stdin=subprocess.DEVNULL,
                                    stdout=stdout if stdout is not None else logf, stderr=logf,
                                    pass_fds=pass_fds, preexec_fn=_die_with_parent, start_new_session=True)
        svc = Service(name, proc, log)
        self.services.append(svc)
        return svc

    def _read_line_from(self, svc: Service, fd: int, timeout: float) -> str:
        buf = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or svc.proc.poll() is not None:
                raise SetupError(f"{svc.name} gave no ready line (see {svc.log}): {self._tail(svc.log)}")
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    continue
                buf += chunk
        return buf.split(b"\n", 1)[0].decode().strip()

    @staticmethod
    def _tail(path: Path, lines: int = 5) -> str:
        try:
            return " | ".join(path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    def _x_tool(self, *argv: str) -> subprocess.CompletedProcess:
        return subprocess.run(argv, env=self.environ, capture_output=True, text=True, timeout=10)

    def _spawn_until_line(self, name: str, argv_for_fd, timeout: float) -> str:
        """Starts a service that reports readiness by writing one line to a file descriptor it is
        given on its command line; answers that line."""
        rfd, wfd = os.pipe()
        try:
            svc = self._spawn(name, argv_for_fd(wfd), pass_fds=(wfd,))
        finally:
            os.close(wfd)
        try:
            return self._read_line_from(svc, rfd, timeout)
        finally:
            os.close(rfd)

    def _start_x(self):
        display = self._spawn_until_line("xvfb", lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", self.screen,
                                                             "-nolisten", "tcp", "-noreset"], 20)
        self.environ["DISPLAY"] = f":{display}"
        wait_until("the X display", lambda: self._x_tool("xdpyinfo").returncode == 0, 10)

    def _start_openbox(self):
        self._spawn("openbox", ["openbox", "--sm-disable"])

        def wm_ready():
            out = self._x_tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout
            return "window id" in out
        wait_until("openbox", wm_ready, 15)

    def _start_trayer(self):
        self._spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true",
                               "--transparent", "false", "--tint", "0x303030", "--expand", "true"])
        # The panel window (instance "panel") is the one that docks icons; it comes after the leader.
        wait_until("trayer", lambda: self._x_tool("xdotool", "search", "--classname", "^panel$").returncode == 0, 15)

    def _plant_startable_services(self, data_home: Path):
        """A service file per startable service in the user's data folder, where the standard
        session configuration looks for services (this run's own configuration does not), written
        before the bus starts: a bus reads its service folders at its start and watches only those
        that existed then. Its program is a copy of the recorder behind --fake-xdg-open, named
        after the program in startable/ (the test library's settledStarts(program) shows whether
        anything started it)."""
        if not self.startable:
            return
        folder = data_home / "dbus-1" / "services"
        programs = self.root / "startable"
        folder.mkdir(parents=True, exist_ok=True)
        programs.mkdir(exist_ok=True)
        for name, program in self.startable:
            exe = programs / program
            shutil.copyfile(HERE / "fake-bin" / "xdg-open", exe)
            os.chmod(exe, 0o755)
            (folder / f"{name}.service").write_text(f"[D-BUS Service]\nName={name}\nExec={exe}\n")

    def _start_dbus(self):
        bus = self.root / "runtime" / "bus"
        config = self.root / "dbus" / "session.conf"
        services = self.root / "dbus" / "services"
        services.mkdir(parents=True)
        config.write_text(session_bus_config(bus, services))
        self.environ["DBUS_SESSION_BUS_ADDRESS"] = self._spawn_until_line(
            "dbus", lambda fd: ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                f"--print-address={fd}"], 15)

    def _start_pulse(self):
        sock = self.root / "pulse" / "native"
        script = self.root / "pulse" / "server.pa"
        script.write_text(
            f"load-module module-native-protocol-unix auth-anonymous=1 socket={sock}\n"
            "load-module module-null-sink sink_name=speaker rate=48000 "
            "sink_properties=\"device.description='Virtual speaker'\"\n"
            "set-default-sink speaker\n")
        self._spawn("pulseaudio", ["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                   "--disallow-exit=yes", "--use-pid-file=no", "--realtime=no",
                                   "--high-priority=no", "--log-target=stderr", "-F", str(script)])
        server = f"unix:{sock}"
        self.environ["PULSE_SERVER"] = server
        pulse = pulse_mics.Pulse(server, self.root / "pulse" / "mics.json")

        def answers():
            try:
                pulse.pactl("info")
                return True
            except (pulse_mics.PulseError, subprocess.TimeoutExpired):
                return False
        wait_until("pulseaudio", answers, 20, 0.1)
        for i, mic in enumerate(self.mics):
            if len(mic.freqs) == 1:
                pulse.add_mic(mic.name, mic.freqs[0], burst=mic.burst, make_default=(i == 0), wait=False)
            else:
                pulse.add_multi_mic(mic.name, mic.freqs, wait=False)
                if i == 0:
                    pulse.set_default(mic.name)
        # Each new chain is silent for its first seconds; wait for all of them at once.
        with concurrent.futures.ThreadPoolExecutor(max(1, len(self.mics))) as pool:
            for f in [pool.submit(pulse.wait_for_sound, m.name, len(m.freqs)) for m in self.mics]:
                try:
                    f.result()
                except pulse_mics.PulseError as e:
                    raise SetupError(str(e)) from None

    def _trust_test_ca_in_browser(self, home: Path, ca: Path):
        # The web engine checks certificates against the NSS database of the user, not the system
        # store that libcurl and OpenSSL read, so the test CA goes into the test HOME's database too.
        if not ca.exists() or shutil.which("certutil") is None:
            return
        db = home / ".pki" / "nssdb"
        db.mkdir(parents=True, exist_ok=True)
        for argv in (["certutil", "-N", "-d", f"sql:{db}", "--empty-password"],
                     ["certutil", "-A", "-d", f"sql:{db}", "-n", "tavrix-e2e-ca", "-t", "C,,", "-i", str(ca)]):
            r = subprocess.run(argv, capture_output=True, text=True, env=self.environ)
            if r.returncode != 0:
                raise SetupError(f"{' '.join(argv)}: {r.stderr.strip()}")

    # ---- tear-down ----------------------------------------------------------------------------
    def stop(self) -> list[str]:
        for svc in reversed(self.services):
            stop_process(svc.proc)
        self.services.clear()
        leaks = reap_marked(self.environ.get("TAVRIX_E2E_RUN"),
                            tree=os.getpid() if self.subreaper else None) if self.root else []
        if self.root and not (self.root / "logs").is_dir():
            print(f"e2e-env: {self.root} was removed from outside while the test ran "
                  "(a cleanup of /tmp/tavrix-e2e-* by someone else?)", file=sys.stderr)
        if self.root and self.root.exists():
            if self.keep:
                # Kept folders live apart from the running ones, so clearing them away can never
                # pull the ground from under a test that is still running.
                kept = self.root.parent / "tavrix-e2e-kept"
                kept.mkdir(exist_ok=True)
                dest = kept / self.root.name
                os.rename(self.root, dest)
                self.root = dest
            else:
                shutil.rmtree(self.root, ignore_errors=True)
        return leaks


def session_bus_config(address: Path, services: Path) -> str:
    """The test bus's configuration: the policy and limits of the standard session bus, but only
    `services` to start services from. The standard configuration reads the machine's service
    folders (/usr/share/dbus-1/services, every XDG_DATA_DIRS and the user's data folder), so a
    desktop's notification daemon or file manager would start on the test bus the first time a
    test's client asks for one, and take the name a test's stand-in wants."""
    limits = {
        "max_incoming_bytes": 1000000000, "max_incoming_unix_fds": 250000000,
        "max_outgoing_bytes": 1000000000, "max_outgoing_unix_fds": 250000000,
        "max_message_size": 1000000000, "service_start_timeout": 120000, "auth_timeout": 240000,
        "pending_fd_timeout": 150000, "max_completed_connections": 100000,
        "max_incomplete_connections": 10000, "max_connections_per_user": 100000,
        "max_pending_service_starts": 10000, "max_names_per_connection": 50000,
        "max_match_rules_per_connection": 50000, "max_replies_per_connection": 50000,
    }
    limit_lines = "".join(f'  <limit name="{k}">{v}</limit>\n' for k, v in limits.items())
    return (
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <keep_umask/>\n"
        f"  <listen>unix:path={xml_escape(str(address))}</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        f"  <servicedir>{xml_escape(str(services))}</servicedir>\n"
        '  <policy context="default">\n'
        '    <allow send_destination="*" eavesdrop="true"/>\n'
        '    <allow eavesdrop="true"/>\n'
        '    <allow own="*"/>\n'
        "  </policy>\n"
        f"{limit_lines}"
        "</busconfig>\n")


def stop_process(proc: subprocess.Popen, grace: float = 5.0):
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
        except ProcessLookupError:
            pass
    else:
        proc.wait()


def marked_processes(mark: str) -> dict[int, str]:
    """PIDs (other than this process) whose environment carries TAVRIX_E2E_RUN=mark."""
    needle = f"TAVRIX_E2E_RUN={mark}".encode() + b"\0"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle not in f.read() + b"\0":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue  # a zombie holds no resources and its parent reaps it
        except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError):
            continue
        found[int(entry)] = cmd
    return found


def _command_line(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def descendants(root: int) -> dict[int, str]:
    """Live (not zombie) processes below root in the process tree, as {pid: command line}."""
    children: dict[int, list[int]] = {}
    zombies = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
        if fields[0] == b"Z":
            zombies.add(int(entry))
    found, todo = {}, list(children.get(root, []))
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        if pid not in zombies:
            found[pid] = _command_line(pid)
    return found


def _reap_zombie_children():
    # A subreaper inherits the orphans and so has to collect them when they end.
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def reap_marked(mark: str | None, grace: float = 5.0, tree: int | None = None) -> list[str]:
    """Kills whatever still carries the mark or, with tree, still hangs below that process.
    Helpers of a stopped program (a browser's renderers, say) get a short grace period to notice
    and exit on their own before they count as leaks."""
    if not mark and tree is None:
        return []

    def left():
        found = marked_processes(mark) if mark else {}
        if tree is not None:
            _reap_zombie_children()
            found.update(descendants(tree))
        return found
    deadline = time.monotonic() + grace
    alive = left()
    while alive and time.monotonic() < deadline:
        time.sleep(0.1)
        alive = left()
    leaks = {}
    # A leaked process may start another one while it is being killed; that one is re-parented
    # below the subreaper and found in the next round.
    for _ in range(20):
        if not alive:
            break
        for pid, cmd in alive.items():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            leaks.setdefault(pid, cmd)
        time.sleep(0.05)
        alive = left()
    if tree is not None:
        _reap_zombie_children()
    return [f"{pid} {cmd}" for pid, cmd in leaks.items()]


def parse_mic(text: str, burst: bool = False) -> Mic:
    name, sep, freqs = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=FREQ[,FREQ...], got {text!r}")
    try:
        values = [float(f) for f in freqs.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad frequency in {text!r}") from None
    return Mic(name, values, burst)


def parse_startable(text: str) -> tuple[str, str]:
    name, sep, program = text.partition("=")
    if not sep or not name or not program or "/" in program or program.startswith("."):
        raise argparse.ArgumentTypeError(f"expected NAME=PROGRAM (a bare file name), got {text!r}")
    return name, program


def enter_network_namespace(argv: list[str]):
    if os.environ.get("TAVRIX_E2E_IN_NETNS") == "1":
        r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        if r.returncode != 0:
            raise SetupError(f"ip link set lo up: {r.stderr.strip()}")
        return
    os.environ["TAVRIX_E2E_IN_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, str(Path(__file__).resolve()), *argv])


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(prog="e2e_env.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--net", action="store_true", help="run in a new network namespace with only lo")
    p.add_argument("--no-x", action="store_true", help="no X display (and so no window manager or tray)")
    p.add_argument("--no-wm", action="store_true", help="no openbox")
    p.add_argument("--tray", action="store_true", help="start trayer, an X system tray")
    p.add_argument("--no-dbus", action="store_true")
    p.add_argument("--no-pulse", action="store_true")
    p.add_argument("--mic", action="append", type=parse_mic, default=[], metavar="NAME=FREQ",
                   help="paced virtual microphone (repeatable; the first is the default source); "
                        "several frequencies make a multi-channel one")
    p.add_argument("--burst-mic", action="append", type=lambda t: parse_mic(t, True), default=[],
                   metavar="NAME=FREQ", help="bare sine source, delivering in bursts")
    p.add_argument("--no-mics", action="store_true", help="no virtual microphone at all")
    p.add_argument("--fake-xdg-open", action="store_true",
                   help="put an xdg-open first on PATH that only records its arguments (xdg-open.jsonl)")
    p.add_argument("--startable-service", action="append", type=parse_startable, default=[],
                   metavar="NAME=PROGRAM", help="a service file for the bus name NAME in the user's data "
                        "folder before the bus starts, its program a recorder named PROGRAM (repeatable)")
    p.add_argument("--screen", default="1920x1080x24")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (also TAVRIX_E2E_KEEP=1)")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command given")

    try:
        if args.net:
            enter_network_namespace(argv)
    except SetupError as e:
        print(f"e2e-env: {e}", file=sys.stderr)
        return SETUP_FAILED

    mics = [] if args.no_mics else (args.mic + args.burst_mic or None)
    env = TestEnv(x=not args.no_x, wm=not (args.no_wm or args.no_x), tray=args.tray and not args.no_x,
                  dbus=not args.no_dbus, pulse=not args.no_pulse,
                  screen=args.screen, fake_xdg_open=args.fake_xdg_open, startable=args.startable_service,
                  keep=args.keep or os.environ.get("TAVRIX_E2E_KEEP") == "1")
    if mics is not None:
        env.mics = mics

    child: subprocess.Popen | None = None

    def forward(signum, _frame):
        if child is not None and child.poll() is None:
            child.send_signal(signum)
        else:
            raise KeyboardInterrupt
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)

    status = SETUP_FAILED
    try:
        _become_subreaper()
        env.subreaper = True
        env.start()
        child = subprocess.Popen(command, env=env.environ)
        while True:
            try:
                status = child.wait()
                break
            except KeyboardInterrupt:
                child.kill()
        if status < 0:
            status = 128 - status
    except SetupError as e:
        print(f"e2e-env: {e}", file=sys.stderr)
        if env.root:
            for svc in env.services:
                print(f"e2e-env: {svc.name}: {env._tail(svc.log)}", file=sys.stderr)
    except KeyboardInterrupt:
        status = 130
    finally:
        if status != 0:
            env.keep = True
        leaks = env.stop()
        if env.keep and env.root:
            print(f"e2e-env: kept {env.root} for inspection (logs/ holds every service's log)", file=sys.stderr)
    if leaks:
        print("e2e-env: processes left running after the test (killed):", file=sys.stderr)
        for leak in leaks:
            print(f"e2e-env:   {leak}", file=sys.stderr)
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
