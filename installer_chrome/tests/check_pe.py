#!/usr/bin/env python3
"""Checks the built plug-in DLLs as Windows loads them, from `objdump -p` and `objdump -h`.

For the 32-bit deliverable and the 64-bit test build alike: a DLL of the right machine, importing
from USER32, GDI32, SHELL32 and KERNEL32 only, exporting exactly AttachChrome, ConfigureFinish and
StyleButton under their plain and stdcall-decorated names, each pair bound to one address, and
carrying no resources.
Usage: check_pe.py <32-bit dll> <64-bit dll>
"""
import re
import shutil
import subprocess
import sys

EXPORTS = {"AttachChrome": "_AttachChrome@4", "ConfigureFinish": "_ConfigureFinish@8",
           "StyleButton": "_StyleButton@16"}
ALLOWED_IMPORTS = {"USER32.DLL", "GDI32.DLL", "SHELL32.DLL", "KERNEL32.DLL"}

failures = []


def check(ok, name, detail=""):
    print(("ok - " if ok else "not ok - ") + name + ("" if ok or not detail else ": " + detail))
    if not ok:
        failures.append(name)


def objdump(tool, flag, path):
    return subprocess.run([tool, flag, path], check=True, capture_output=True, text=True).stdout


def exports_of(dump):
    """Name -> RVA from the export address and name pointer tables."""
    rvas = re.findall(r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", dump, re.M)
    by_index = {int(i): rva for i, rva in rvas}
    names = {}
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) == 2:
        for index, name in re.findall(r"^\s*\[\s*(\d+)\] (\S+)\s*$", table[1], re.M):
            names[name] = by_index.get(int(index))
    return names


def check_dll(path, tool, pe_format, magic, label):
    dump = objdump(tool, "-p", path)
    sections = objdump(tool, "-h", path)
    check(f"file format {pe_format}" in dump, f"{label}: {pe_format} image")
    check(re.search(rf"^Magic\s+{magic}", dump, re.M) is not None, f"{label}: optional header magic {magic}")
    characteristics = re.search(r"^Characteristics\s+0x([0-9a-f]+)", dump, re.M)
    check(characteristics is not None and int(characteristics.group(1), 16) & 0x2000,
          f"{label}: marked as a DLL")

    imports = {m.upper() for m in re.findall(r"DLL Name: (\S+)", dump)}
    check(imports == ALLOWED_IMPORTS, f"{label}: imports only USER32, GDI32, SHELL32 and KERNEL32",
          ", ".join(sorted(imports)))

    exports = exports_of(dump)
    expected = set(EXPORTS) | set(EXPORTS.values())
    check(set(exports) == expected, f"{label}: exports exactly the three functions under both names",
          ", ".join(sorted(exports)))
    for plain, decorated in EXPORTS.items():
        check(exports.get(plain) is not None and exports.get(plain) == exports.get(decorated),
              f"{label}: {plain} and {decorated} are one function",
              f"{exports.get(plain)} vs {exports.get(decorated)}")
    check(".rsrc" not in sections, f"{label}: carries no resources")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    for tool in ("i686-w64-mingw32-objdump", "x86_64-w64-mingw32-objdump"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (scripts/install-deps.sh installs mingw-w64)")
    check_dll(sys.argv[1], "i686-w64-mingw32-objdump", "pei-i386", "010b", "32-bit DLL")
    check_dll(sys.argv[2], "x86_64-w64-mingw32-objdump", "pei-x86-64", "020b", "64-bit DLL")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
