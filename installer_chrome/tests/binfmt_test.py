#!/usr/bin/env python3
"""The binfmt_misc reading of wine_tests.py, a table over fake instance folders written in the
kernel's own format (as a mounted instance shows its status and entries)."""
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_tests  # noqa: E402

INTERPRETER = "/usr/bin/qemu-i386-static"


def registration_entry(text):
    """The entry a ":name:M:offset:magic:mask:interpreter:flags" registration makes, its escapes
    read as the kernel reads them."""
    _, name, kind, offset, magic, mask, interpreter, flags = text.split(":")
    assert kind == "M"

    def unescape(field):
        return field.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return dict(name=name, offset=int(offset or 0), magic=unescape(magic),
                mask=unescape(mask) if mask else None, interpreter=interpreter, flags=flags)


def entry_text(enabled=True, interpreter=INTERPRETER, flags="", offset=0, magic=None, mask=None,
               extension=None, **_):
    lines = ["enabled" if enabled else "disabled", f"interpreter {interpreter}", f"flags: {flags}"]
    if extension is not None:
        lines.append(f"extension .{extension}")
    else:
        lines += [f"offset {offset}", f"magic {magic.hex()}"]
        if mask is not None:
            lines.append(f"mask {mask.hex()}")
    return "\n".join(lines) + "\n"


def elf(bits=32, e_type=2, machine=3, osabi=0, data=1):
    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, data, 1, osabi]) + bytes(8)
    return (ident + struct.pack("<HH", e_type, machine)).ljust(128, b"\0")


QEMU = registration_entry(wine_tests.QEMU_REGISTRATION)
I386_EXEC = elf()
I386_PIE = elf(e_type=3)         # e_type 3: the mask takes 2 and 3 alike
I386_GNU = elf(osabi=3)          # EI_OSABI is masked out
I386_BIG_ENDIAN = elf(data=2)    # EI_DATA counts
X86_64 = elf(bits=64, machine=0x3E)
AB_AT_4 = b"....AB".ljust(64, b".")
AB_AT_0 = b"AB....".ljust(64, b".")
AB_CODE = dict(name="ab", offset=4, magic=b"AB", interpreter="/opt/ab")

ROWS = [
    # (what, the instance's status, its entries, the program's first bytes, the interpreter)
    ("our registration takes a 32-bit executable", "enabled", [QEMU], I386_EXEC, INTERPRETER),
    ("and a 32-bit position-independent one", "enabled", [QEMU], I386_PIE, INTERPRETER),
    ("whatever its OS ABI byte", "enabled", [QEMU], I386_GNU, INTERPRETER),
    ("but not a big-endian header", "enabled", [QEMU], I386_BIG_ENDIAN, None),
    ("nor a 64-bit program", "enabled", [QEMU], X86_64, None),
    ("a disabled instance takes nothing", "disabled", [QEMU], I386_EXEC, None),
    ("a disabled entry takes nothing", "enabled", [dict(QEMU, enabled=False)], I386_EXEC, None),
    ("an entry by file name extension is not consulted", "enabled",
     [dict(name="exe", extension="exe", interpreter="/opt/exe")], I386_EXEC, None),
    ("the magic is read at its offset", "enabled", [AB_CODE], AB_AT_4, "/opt/ab"),
    ("and not elsewhere", "enabled", [AB_CODE], AB_AT_0, None),
    ("without a mask every bit counts", "enabled",
     [dict(name="ab", magic=b"AB", interpreter="/opt/ab")], b"AC".ljust(64, b"."), None),
    ("without a mask an equal magic matches", "enabled",
     [dict(name="ab", magic=b"AB", interpreter="/opt/ab")], AB_AT_0, "/opt/ab"),
    ("a magic that runs past the program's end does not match", "enabled",
     [dict(name="far", offset=60, magic=b"ABCDEFGH", interpreter="/opt/far")],
     b"x" * 60 + b"ABCD", None),
    ("a disabled entry leaves the next one", "enabled",
     [dict(QEMU, name="a-off", enabled=False, interpreter="/opt/off"), QEMU], I386_EXEC, INTERPRETER),
    ("an instance not mounted says nothing", None, [QEMU], I386_EXEC, None),
]


class BinfmtReading(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="binfmt-test-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def instance(self, status, entries):
        folder = tempfile.mkdtemp(dir=self.scratch)
        if status is not None:
            with open(os.path.join(folder, "status"), "w") as f:
                f.write(status + "\n")
            open(os.path.join(folder, "register"), "w").close()
        for entry in entries:
            with open(os.path.join(folder, entry["name"]), "w") as f:
                f.write(entry_text(**entry))
        return folder

    def program(self, header):
        path = os.path.join(self.scratch, "program")
        with open(path, "wb") as f:
            f.write(header)
        return path

    def test_table(self):
        for what, status, entries, header, interpreter in ROWS:
            with self.subTest(what):
                folder = self.instance(status, entries)
                self.assertEqual(wine_tests.interpreter_for(folder, self.program(header)), interpreter)

    def test_entries_as_read(self):
        folder = self.instance("enabled", [
            QEMU, AB_CODE, dict(name="exe", extension="exe", interpreter="/opt/exe"),
            dict(QEMU, name="off", enabled=False)])
        self.assertEqual(wine_tests.binfmt_entries(folder), [
            ("ab", "/opt/ab", 4, b"AB", b"\xff\xff"),
            (QEMU["name"], INTERPRETER, 0, QEMU["magic"], QEMU["mask"]),
        ])


if __name__ == "__main__":
    unittest.main()
