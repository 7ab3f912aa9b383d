#!/usr/bin/env python3
"""Runs the installer chrome plug-in under Wine, in a private Xvfb and a fresh Wine prefix.

1. The Win32 test program against the 64-bit build (fast, native wine64): the main checks, two
   DPIs, a narrow work area and every way of reaching the finish step, one process each.
2. The same program against the real 32-bit DLL, in one process that ends in the finish step.
3. A real NSIS installer (makensis, x86-unicode) that loads the 32-bit DLL through the System
   plug-in, driven with real X input (xdotool) and watched by an observer program and
   screenshots, kept in the artifacts folder.

Whether a 32-bit program runs natively or through an emulator is read from what the kernel
itself consults: the binfmt_misc entries that match the 32-bit loader's ELF header. When neither
runs it (a kernel without 32-bit support), the test re-runs itself in a user and mount namespace
of its own with a private binfmt_misc instance (Linux 6.7 and later) in which qemu-i386-static is
registered for 32-bit programs: the registration is seen only by this test's processes and ends
with them. On older kernels it is made machine-wide instead, under a lock, and removed when the
test ends. Under qemu the time budgets are the long ones. TAVRIX_WINE32_QEMU=1 checks that path on
a kernel with 32-bit support: inside the namespace a seccomp filter kills any process that makes a
32-bit system call, so 32-bit programs cannot run natively there, and qemu (a 64-bit program)
runs them. Everything started is stopped by its PID or by `wineserver -k` for the prefix, and the
prefix is removed.
"""
import argparse
import ctypes
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

WINE_DIR = "/usr/lib/wine"
BINFMT = "/proc/sys/fs/binfmt_misc"
QEMU_I386 = "/usr/bin/qemu-i386-static"
# i386 ELF executables, as Debian's qemu-user-static would register them on another host. F: the
# interpreter is opened now, so it needs no path lookup when a program starts.
QEMU_REGISTRATION = (
    r":tavrix-qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    r":\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    f":{QEMU_I386}:F")
QEMU_ENTRY = "tavrix-qemu-i386"
# Set in the environment of the run inside the namespace: "qemu" or "qemu-only" (native 32-bit
# denied as well).
NAMESPACE_MARK = "TAVRIX_WINE32_NAMESPACE"
MACHINE_LOCK = "/run/lock/tavrix-wine32-qemu.lock"

PRIMARY = (0x25, 0x63, 0xEB)
PRIMARY_HOVER = (0x1D, 0x4E, 0xD8)
PAGE_PRIMARY = (0x17, 0x69, 0xE0)  # the page's colour for texts such as "Открыть Orvane"

failures = []
timings = []


def log(text):
    print(text, flush=True)


def check(ok, name, detail=""):
    log(("ok - " if ok else "not ok - ") + name + ("" if ok or not detail else ": " + detail))
    if not ok:
        failures.append(name)
    return ok


class Phase:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.start = time.monotonic()
        log(f"# {self.name}")

    def __exit__(self, *exc):
        took = time.monotonic() - self.start
        timings.append((self.name, took))
        log(f"# {self.name}: {took:.1f} s")


def tool(name, *candidates):
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    found = shutil.which(name)
    if not found:
        sys.exit(f"{name} not found (scripts/install-deps.sh installs it)")
    return found


class Wine:
    def __init__(self, prefix, display, slow):
        self.wine64 = tool("wine64", f"{WINE_DIR}/wine64")
        self.wine32 = tool("wine", f"{WINE_DIR}/wine")
        self.wineserver = tool("wineserver", f"{WINE_DIR}/wineserver")
        self.env = self.base_env()
        self.env.update({"WINEPREFIX": prefix, "DISPLAY": display})
        self.prefix = prefix
        # Under qemu every step of a 32-bit process is far slower.
        self.slow = slow

    @staticmethod
    def base_env():
        env = dict(os.environ)
        env.update({
            "WINEDEBUG": "-all",
            # No Mono or Gecko download prompts in a fresh prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "QEMU_RESERVED_VA": "0xc0000000",
        })
        return env

    def run(self, args, bits=64, timeout=120):
        # Output goes through files, not pipes: the wineserver and the service processes that a
        # program may start inherit its output, and a pipe would stay open as long as they run.
        loader = self.wine64 if bits == 64 else self.wine32
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run([loader] + args, env=self.env, stdout=out, stderr=err,
                                  timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(
                args, code, out.read().decode("utf-8", "replace"),
                err.read().decode("utf-8", "replace"))

    def start(self, args, bits, **kwargs):
        loader = self.wine64 if bits == 64 else self.wine32
        return subprocess.Popen([loader] + args, env=self.env, **kwargs)

    def wait_idle(self, timeout=300):
        """Waits until every process of the prefix has ended and its server is gone."""
        try:
            subprocess.run([self.wineserver, "-w"], env=self.env, timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            running = "; ".join(self.processes()) or "none of them a process of the prefix"
            check(False, "every Wine process of the prefix ends",
                  f"still running after {timeout} s: {running}")
            return False

    def processes(self):
        """The command lines of the processes that run with this prefix."""
        mark = f"WINEPREFIX={self.prefix}".encode()
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found.append(f"{entry} " + f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            except OSError:
                continue
        return found

    def kill(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=60)

    def path(self, unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def can_run_32bit(wine32, env):
    try:
        r = subprocess.run([wine32, "--version"], env=env, capture_output=True, timeout=300)
        return r.returncode == 0
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# 32-bit programs: natively or through qemu

def binfmt_entries(folder):
    """The enabled entries of the binfmt_misc instance mounted at folder, as
    (name, interpreter, offset, magic, mask); none when the instance is disabled."""
    try:
        with open(os.path.join(folder, "status")) as f:
            if f.read().strip() != "enabled":
                return []
        names = os.listdir(folder)
    except OSError:
        return []
    entries = []
    for name in sorted(set(names) - {"register", "status"}):
        try:
            with open(os.path.join(folder, name)) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        fields = dict(l.split(" ", 1) for l in lines[1:] if " " in l)
        if lines[:1] != ["enabled"] or "magic" not in fields:
            continue  # disabled, or matched by file name extension
        magic = bytes.fromhex(fields["magic"])
        mask = bytes.fromhex(fields["mask"]) if "mask" in fields else b"\xff" * len(magic)
        entries.append((name, fields.get("interpreter", "?"), int(fields.get("offset", "0")),
                        magic, mask))
    return entries


def interpreter_for(folder, program):
    """The interpreter the kernel hands program to, as the binfmt_misc instance at folder says;
    None when the kernel runs program itself."""
    with open(program, "rb") as f:
        header = f.read(256)
    for _, interpreter, offset, magic, mask in binfmt_entries(folder):
        part = header[offset:offset + len(magic)]
        if len(part) == len(magic) and all((h & m) == (g & m) for h, g, m in zip(part, magic, mask)):
            return interpreter
    return None


def machine_interpreter_for(program):
    """interpreter_for on the machine's own binfmt_misc instance, mounted for the question in a
    private mount namespace when the machine has it unmounted (its entries live on unmounted)."""
    if os.path.exists(os.path.join(BINFMT, "status")):
        return interpreter_for(BINFMT, program)
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                        os.path.abspath(__file__), "--interpreter-for", program],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        sys.exit(f"cannot read the binfmt_misc entries: {r.stderr.strip()}")
    return r.stdout.strip() or None


def print_interpreter_for(program):
    folder = tempfile.mkdtemp(prefix="binfmt-")
    try:
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", folder], check=True)
        print(interpreter_for(folder, program) or "")
    finally:
        subprocess.run(["umount", folder])
        os.rmdir(folder)
    return 0


def private_binfmt_possible():
    """Whether this kernel gives a user namespace a binfmt_misc instance of its own."""
    folder = tempfile.mkdtemp(prefix="binfmt-probe-")
    try:
        r = subprocess.run(["unshare", "--user", "--map-user=0", "--map-group=0", "--mount",
                            "--propagation", "private", "mount", "-t", "binfmt_misc", "binfmt_misc",
                            folder], capture_output=True, timeout=60)
        return r.returncode == 0
    finally:
        os.rmdir(folder)


def reexec_in_namespace(mode):
    """Runs this test again in a user and mount namespace of its own; does not return."""
    log(f"# running again in a namespace with a binfmt_misc instance of its own ({mode})")
    sys.stdout.flush()
    os.environ[NAMESPACE_MARK] = mode
    os.execvp("unshare", ["unshare", "--user", "--map-user=0", "--map-group=0", "--mount",
                          "--propagation", "private", "--", sys.executable,
                          os.path.abspath(__file__), *sys.argv[1:]])


def deny_native_32bit():
    """A seccomp filter, inherited by every process started from here on, that kills a process at
    its first 32-bit system call: here a 32-bit program cannot run natively, as on a kernel
    without 32-bit support."""
    AUDIT_ARCH_I386 = 0x40000003
    program = [
        (0x20, 0, 0, 4),                 # load seccomp_data.arch
        (0x15, 0, 1, AUDIT_ARCH_I386),   # the i386 system call interface?
        (0x06, 0, 0, 0x80000000),        # SECCOMP_RET_KILL_PROCESS
        (0x06, 0, 0, 0x7FFF0000),        # SECCOMP_RET_ALLOW
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    prog = Program(len(program), ctypes.cast(code, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 22, 2
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        sys.exit(f"seccomp filter: {os.strerror(ctypes.get_errno())}")


def register_qemu(folder):
    if not os.access(QEMU_I386, os.X_OK):
        sys.exit("qemu-user-static is missing (scripts/install-deps.sh installs it)")
    with open(os.path.join(folder, "register"), "w") as f:
        f.write(QEMU_REGISTRATION)


def unregister_qemu(folder):
    with open(os.path.join(folder, QEMU_ENTRY), "w") as f:
        f.write("-1")


class Wine32:
    """Makes 32-bit programs runnable for this test and says how they run; undo() removes what
    it registered. prepare() may re-run the test in a namespace and then does not return."""

    def __init__(self, wine32, env):
        self.wine32, self.env = wine32, env
        self.emulated = False
        self.undo_steps = []

    def prepare(self):
        forced = os.environ.get("TAVRIX_WINE32_QEMU") == "1"
        inside = os.environ.get(NAMESPACE_MARK)
        if inside:
            return self._prepare_in_namespace(folder=tempfile.mkdtemp(prefix="binfmt-"),
                                              deny_native=inside == "qemu-only")
        interpreter = machine_interpreter_for(self.wine32)
        if not forced:
            if interpreter:
                # Registered on this machine before (by the system or by someone else): every
                # 32-bit program runs through it, whether the kernel could run it natively or not.
                self._use(interpreter, "registered on this machine")
                return
            if can_run_32bit(self.wine32, self.env):
                log("# 32-bit programs run natively (no binfmt_misc entry takes them)")
                return
        if private_binfmt_possible():
            reexec_in_namespace("qemu-only" if forced else "qemu")
        # Older kernels have one binfmt_misc instance for the machine: register there, one run
        # at a time, and remove the entry again when the test ends.
        lock = open(MACHINE_LOCK, "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.undo_steps.append(lock.close)
        if not os.path.exists(os.path.join(BINFMT, "status")):
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
            self.undo_steps.append(lambda: subprocess.run(["umount", BINFMT]))
        if forced:
            self._deny_native()
        interpreter = interpreter_for(BINFMT, self.wine32)
        if interpreter:
            self._use(interpreter, "registered on this machine")
            return
        register_qemu(BINFMT)
        self.undo_steps.append(lambda: unregister_qemu(BINFMT))
        self._use(QEMU_I386, "registered machine-wide until the test ends", BINFMT)

    def _prepare_in_namespace(self, folder, deny_native):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", folder], check=True)
        self.undo_steps.append(lambda: os.rmdir(folder))
        self.undo_steps.append(lambda: subprocess.run(["umount", folder]))
        if deny_native:
            self._deny_native()
        register_qemu(folder)
        self._use(QEMU_I386, "registered for this test's processes only", folder)

    def _deny_native(self):
        deny_native_32bit()
        if can_run_32bit(self.wine32, self.env):
            sys.exit("32-bit programs still run natively under the seccomp filter")
        log("# 32-bit system calls are refused here: 32-bit programs cannot run natively")

    def _use(self, interpreter, how, folder=None):
        if folder and interpreter_for(folder, self.wine32) != interpreter:
            sys.exit(f"the binfmt_misc registration does not take {self.wine32}")
        if not can_run_32bit(self.wine32, self.env):
            sys.exit(f"32-bit programs cannot run, even through {interpreter}")
        self.emulated = True
        log(f"# 32-bit programs run through {interpreter} ({how})")

    def undo(self):
        for step in reversed(self.undo_steps):
            step()
        self.undo_steps.clear()


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as f:
        while not number.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------------------------------------
# Screen

def screenshot(display, path=None):
    """Answers (width, height, rgb bytes) of the whole screen; keeps a PNG when path is given."""
    env = dict(os.environ, DISPLAY=display)
    if path:
        subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=60)
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=env, check=True,
                         capture_output=True, timeout=60).stdout
    # P6 header: magic, width, height, maximum, each followed by one whitespace byte.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    width, height = int(fields[1]), int(fields[2])
    if fields[3] != b"255":
        sys.exit(f"unexpected screenshot format (maximum {fields[3]!r})")
    return width, height, ppm[pos + 1:]


def pixel(shot, x, y):
    width, _, data = shot
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


def xdotool(display, *args):
    subprocess.run(["xdotool"] + [str(a) for a in args], env=dict(os.environ, DISPLAY=display),
                   check=True, timeout=30)


# ---------------------------------------------------------------------------------------------
# The Win32 test program

def parse_report(output):
    oks = [l for l in output.splitlines() if l.startswith("ok - ")]
    bad = [l for l in output.splitlines() if l.startswith("not ok - ")]
    return oks, bad


def run_program(wine, bits, args, name, timeout):
    start = time.monotonic()
    r = wine.run(args, bits=bits, timeout=timeout)
    log(f"#   {name}: exit {r.returncode} after {time.monotonic() - start:.1f} s")
    oks, bad = parse_report(r.stdout)
    for line in bad:
        log(f"  {name}: {line}")
    return r, oks, bad


def make_launch_targets(work, marker):
    """The program the finish step starts, at a path of exactly 259 characters (as Wine sees
    it), which is what a 300-character launch path is cut to."""
    z_prefix = "Z:" + work.replace("/", "\\") + "\\"
    name = "orvane-launch-check.exe"
    # <work>\<padding>\x\<name> is exactly 259 units long.
    pad = 259 - len(z_prefix) - len("\\x\\") - len(name)
    if pad < 1 or pad > 250:
        sys.exit(f"temporary folder too long for the launch path test ({len(z_prefix)})")
    folder = "d" * pad
    deep_dir = os.path.join(work, folder, "x")
    os.makedirs(deep_dir)
    deep = os.path.join(deep_dir, name)
    shutil.copy(marker, deep)
    deep_windows = z_prefix + folder + "\\x\\" + name
    assert len(deep_windows) == 259, len(deep_windows)
    too_long = deep_windows + "\\" + "e" * 40  # 300 units; only its first 259 name the program
    assert len(too_long) == 300
    return deep, too_long


def win32_program_checks(wine, x64, x86, work):
    marker = os.path.join(x64, "marker.exe")
    deep, too_long = make_launch_targets(work, marker)
    dll64 = wine.path(os.path.join(x64, "orvane-installer-chrome.dll"))
    dll32 = wine.path(os.path.join(x86, "orvane-installer-chrome.dll"))
    tests64 = os.path.join(x64, "chrome_tests.exe")
    tests32 = os.path.join(x86, "chrome_tests.exe")

    def ran(path):
        return os.path.exists(path + ".ran")

    def forget(path):
        if ran(path):
            os.remove(path + ".ran")

    with Phase("64-bit: main checks"):
        r, oks, bad = run_program(wine, 64, [tests64, dll64, "main"], "main", 120)
        main64_count = len(oks)
        check(r.returncode == 0 and not bad and main64_count > 100,
              f"64-bit main checks pass ({main64_count} checks)", f"exit {r.returncode}")

    with Phase("64-bit: DPI and work area"):
        for dpi in (120, 144):
            reg = wine.run(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                            "/t", "REG_DWORD", "/d", str(dpi), "/f"])
            check(reg.returncode == 0, f"LogPixels set to {dpi}")
            r, oks, bad = run_program(wine, 64, [tests64, dll64, "dpi", str(dpi)], f"dpi {dpi}", 60)
            check(r.returncode == 0 and not bad and len(oks) >= 6,
                  f"sizes and fonts at {dpi} DPI ({len(oks)} checks)", f"exit {r.returncode}")
        wine.run(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                  "REG_DWORD", "/d", "96", "/f"])
        r, oks, bad = run_program(wine, 64, [tests64, dll64, "workarea"], "workarea", 60)
        check(r.returncode == 0 and not bad and len(oks) >= 2,
              "a work area narrower than the wizard", f"exit {r.returncode}")

    # scenario, whether it is given a launch path, whether that program must start
    finish_cases = [
        ("finish-checked", True, True),
        ("finish-unchecked", True, False),
        ("finish-indeterminate", True, False),
        ("finish-destroyed", True, False),
        ("finish-null", False, False),
        ("finish-second-null", True, False),
        ("finish-text", False, False),
        ("finish-action5", False, False),
        ("finish-action6", True, True),
    ]
    with Phase("64-bit: finish step"):
        # Each scenario has a launch program of its own; one wait for the whole prefix to go
        # idle then shows which of them were started.
        results = []
        for scenario, given, _ in finish_cases:
            program = os.path.join(work, "launch", scenario + ".exe")
            os.makedirs(os.path.dirname(program), exist_ok=True)
            shutil.copy(marker, program)
            launch = too_long if scenario == "finish-checked" else wine.path(program)
            args = [tests64, dll64, scenario] + ([launch] if given else [])
            results.append(run_program(wine, 64, args, scenario, 60))
        wine.wait_idle()
        for (scenario, _, must_start), (r, oks, bad) in zip(finish_cases, results):
            program = deep if scenario == "finish-checked" else os.path.join(
                work, "launch", scenario + ".exe")
            what = "starts the program" if must_start else "starts nothing"
            check(r.returncode == 0 and not bad and ran(program) == must_start,
                  f"{scenario}: ends the process with 0 and {what}",
                  f"exit {r.returncode}, started {ran(program)}, {len(oks)} checks")

    with Phase("32-bit: main checks and the finish step, one process"):
        forget(deep)
        # The helper that owns windows of another process is the 64-bit build: one 32-bit
        # process less.
        r, oks, bad = run_program(wine, 32, [tests32, dll32, "main", "--helper", wine.path(tests64),
                                             "--finish", too_long], "main32", 900)
        wine.wait_idle()
        check(r.returncode == 0 and not bad and "finishing" in r.stdout,
              f"32-bit main checks pass and the finish step ends the process with 0 "
              f"({len(oks)} checks)", f"exit {r.returncode}\n{r.stdout[-2000:]}")
        check(len(oks) >= main64_count + 1, "the 32-bit run makes every check of the 64-bit one",
              f"{len(oks)} against {main64_count}")
        check(ran(deep), "the 32-bit finish step starts the first 259 characters of the path")


# ---------------------------------------------------------------------------------------------
# The NSIS installer

def read_events(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [l.strip() for l in f if l.strip()]
    except FileNotFoundError:
        return []


def wait_event(path, prefix, deadline, after=0, process=None):
    """Waits for the first event starting with prefix among the events after index `after`."""
    while time.monotonic() < deadline:
        events = read_events(path)
        for i, e in enumerate(events[after:], start=after):
            if e.startswith(prefix):
                return i, e.split()
        if process is not None and process.poll() is not None:
            break
        time.sleep(0.1)
    return None, None


def last_event(path, prefix):
    found = None
    for e in read_events(path):
        if e.startswith(prefix + " "):
            found = e.split()
    return found


def wait_pixel(display, x, y, colour, deadline, path=None):
    shot = screenshot(display)
    while pixel(shot, x, y) != colour and time.monotonic() < deadline:
        time.sleep(0.3)
        shot = screenshot(display)
    if path:
        screenshot(display, path)
    return pixel(shot, x, y)


def nsis_installer_checks(wine, x64, x86, nsi, work, artifacts, display):
    makensis = tool("makensis")
    out = os.path.join(work, "orvane-test-installer.exe")
    results = os.path.join(work, "results.txt")
    install_dir = os.path.join(work, "installed")
    events = os.path.join(work, "observer.txt")
    with Phase("NSIS: build the installer"):
        r = subprocess.run([makensis, "-V2",
                            "-DCHROME_DLL=" + os.path.join(x86, "orvane-installer-chrome.dll"),
                            "-DMARKER_EXE=" + os.path.join(x64, "marker.exe"),
                            "-DOUTFILE=" + out,
                            "-DINSTALL_DIR=" + wine.path(install_dir),
                            "-DRESULTS=" + wine.path(results), nsi],
                           capture_output=True, text=True, timeout=120)
        if not check(r.returncode == 0 and os.path.exists(out), "makensis builds the installer",
                     r.stdout + r.stderr):
            return

    budget = 600 if wine.slow else 120
    with Phase("NSIS: run the installer under Wine"):
        observer = wine.start([os.path.join(x64, "observer.exe"), wine.path(events),
                               "Orvane Test Installer", str(budget),
                               "1500" if wine.slow else "300"], 64,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        installer = wine.start([out], 32, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + budget
        try:
            drive_installer(wine, installer, observer, events, results, install_dir, artifacts, display,
                            deadline)
        finally:
            stop(installer)
            stop(observer)


def drive_installer(wine, installer, observer, events, results, install_dir, artifacts, display,
                    deadline):
    shot_path = lambda name: os.path.join(artifacts, name)

    _, welcome = wait_event(events, "welcome-button", deadline, process=installer)
    if not check(welcome is not None, "the installer shows its welcome page with the styled button"):
        return
    work = last_event(events, "workarea")
    wizard = last_event(events, "wizard")
    wl, wt, wr, wb = (int(v) for v in work[1:5])
    x, y, w, h = (int(v) for v in wizard[1:5])
    check((w, h) == (760, 480) and x == wl + (wr - wl - 760) // 2 and y == wt + (wb - wt - 480) // 2,
          "the wizard is 760x480 and centred in the work area", " ".join(wizard))

    bx, by, bw, bh = (int(v) for v in welcome[1:5])
    shot = screenshot(display, shot_path("welcome.png"))
    check(pixel(shot, bx + 3, by + bh // 2) == PRIMARY,
          "the welcome page's start button is painted primary blue",
          str(pixel(shot, bx + 3, by + bh // 2)))

    # Drag the wizard by its top strip, on the wizard's own client area right of the page.
    client_x = x + w - 96 - 60
    before = len(read_events(events))
    xdotool(display, "mousemove", client_x, y + 40)
    time.sleep(0.3)
    xdotool(display, "mousedown", 1)
    time.sleep(0.3)
    for step in range(1, 5):
        xdotool(display, "mousemove", client_x + 10 * step, y + 40 + 8 * step)
        time.sleep(0.2)
    xdotool(display, "mouseup", 1)
    moved = None
    while time.monotonic() < deadline:
        cand = last_event(events, "wizard")
        if cand and (int(cand[1]), int(cand[2])) != (x, y) and len(read_events(events)) > before:
            moved = cand
            time.sleep(1)  # let the move settle
            moved = last_event(events, "wizard")
            break
        time.sleep(0.2)
    check(moved is not None and (int(moved[1]), int(moved[2])) == (x + 40, y + 32),
          "dragging the top strip moves the wizard", " ".join(moved or ["not moved"]))

    welcome = last_event(events, "welcome-button")
    bx, by, bw, bh = (int(v) for v in welcome[1:5])
    xdotool(display, "mousemove", bx + bw // 2, by + bh // 2)
    hovered = wait_pixel(display, bx + 3, by + bh // 2, PRIMARY_HOVER, deadline)
    check(hovered == PRIMARY_HOVER, "the start button turns hover blue under the pointer",
          str(hovered))
    xdotool(display, "click", 1)

    _, shot_event = wait_event(events, "install-shot", deadline, process=installer)
    if check(shot_event is not None, "a click on the styled start button starts the installation"):
        screenshot(display, shot_path("installing.png"))
    _, install = wait_event(events, "install polls=", deadline, process=installer)
    polls = dict(kv.split("=") for kv in install[1:]) if install else {}
    check(install is not None and int(polls.get("polls", 0)) > 0 and polls.get("visible-buttons") == "0",
          "buttons 1, 2 and 3 stay hidden while the installation page shows",
          " ".join(install or ["no installation page seen"]))

    _, finish = wait_event(events, "finish-button", deadline, process=installer)
    if not check(finish is not None,
                 "the wizard advances to the finish page by itself when installation ends"):
        return
    fx, fy, fw, fh = (int(v) for v in finish[1:5])
    check("checked=1" in finish, "the launch box is checked", " ".join(finish))
    box = [int(v) for v in next(f for f in finish if f.startswith("box="))[4:].split(",")]
    coloured = wait_pixel(display, box[0] + box[2] - 5, box[1] + box[3] // 2, PAGE_PRIMARY,
                          deadline)
    check(coloured == PAGE_PRIMARY, "the page colours the launch box's text primary blue",
          str(coloured))
    shot = screenshot(display, shot_path("finish.png"))
    check(pixel(shot, fx + 3, fy + fh // 2) == PRIMARY, "the finish button is painted primary blue",
          str(pixel(shot, fx + 3, fy + fh // 2)))
    xdotool(display, "mousemove", fx + fw // 2, fy + fh // 2)
    hovered = wait_pixel(display, fx + 3, fy + fh // 2, PRIMARY_HOVER, deadline,
                         shot_path("finish-hover.png"))
    check(hovered == PRIMARY_HOVER, "the finish button turns hover blue under the pointer",
          str(hovered))
    xdotool(display, "click", 1)

    try:
        code = installer.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, "the finish button ends the installer with exit code 0", f"exit {code}")
    if code is None:
        # A prefix whose installer still runs cannot go idle: what failed is said above.
        return
    # The observer ends by itself once the wizard has gone; only then can the prefix go idle.
    # Otherwise it would watch on to its deadline (ten minutes under qemu) and hold the prefix.
    _, gone = wait_event(events, "wizard-gone", time.monotonic() + 60, process=observer)
    check(gone is not None, "the observer saw the wizard go")
    try:
        observer_code = observer.wait(timeout=60)
    except subprocess.TimeoutExpired:
        observer_code = None
    check(observer_code == 0, "the observer ends when the wizard has gone", f"exit {observer_code}")
    wine.wait_idle()
    launched = os.path.join(install_dir, "orvane-launch-check.exe.ran")
    check(os.path.exists(launched), "the finish step starts the installed program")
    answers = dict(l.split("=", 1) for l in read_events(results) if "=" in l)
    want = {"attach": "1", "style-start": "1", "style-minimise": "1", "style-close": "1",
            "configure": "1", "style-finish": "1"}
    check(answers == want, "every export answers 1 to the installer", str(answers))


def main():
    if sys.argv[1:2] == ["--interpreter-for"]:
        return print_interpreter_for(sys.argv[2])
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--x86", required=True, help="build folder of the 32-bit DLL and programs")
    parser.add_argument("--x64", required=True, help="build folder of the 64-bit DLL and programs")
    parser.add_argument("--nsi", required=True, help="the NSIS test installer script")
    parser.add_argument("--artifacts", required=True, help="where screenshots are kept")
    args = parser.parse_args()
    for folder in (args.x86, args.x64):
        for name in ("orvane-installer-chrome.dll", "chrome_tests.exe"):
            if not os.path.exists(os.path.join(folder, name)):
                sys.exit(f"{name} missing in {folder}: build the project first")

    started = time.monotonic()
    # First of all, as it may run the test again in a namespace before anything is started.
    wine32 = Wine32(tool("wine", f"{WINE_DIR}/wine"), Wine.base_env())
    work = xvfb = wine = None
    try:
        with Phase("prepare 32-bit Wine"):
            wine32.prepare()
        shutil.rmtree(args.artifacts, ignore_errors=True)
        os.makedirs(args.artifacts)
        work = tempfile.mkdtemp(prefix="orvane-wine-")
        xvfb, display = start_xvfb()
        wine = Wine(os.path.join(work, "prefix"), display, slow=wine32.emulated)
        with Phase("wineboot in a fresh prefix"):
            boot = wine.run(["wineboot", "-i"], timeout=900)
            wine.wait_idle(timeout=900)
            if not check(boot.returncode == 0, "wineboot prepares the prefix", boot.stderr[-2000:]):
                return 1
        win32_program_checks(wine, args.x64, args.x86, work)
        nsis_installer_checks(wine, args.x64, args.x86, args.nsi, work, args.artifacts, display)
    finally:
        if wine:
            wine.kill()
        stop(xvfb)
        wine32.undo()
        if work:
            shutil.rmtree(work, ignore_errors=True)

    log("# timings: " + ", ".join(f"{n} {t:.1f} s" for n, t in timings) +
        f"; total {time.monotonic() - started:.1f} s" +
        (" (32-bit programs through qemu)" if wine32.emulated else ""))
    log(f"# screenshots in {args.artifacts}")
    if failures:
        log(f"# {len(failures)} failed: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
