#!/usr/bin/env python3
"""Reads an RDT analysis workbook back with openpyxl and checks it against the die files it was
built from, decoded here independently of the station's reader.

    check_workbook.py WRITER            runs WRITER <fresh folder>, which makes die files and the
                                        workbook and prints the workbook's path, then checks it
    check_workbook.py --workbook PATH   checks a workbook against the die files beside it
"""
import os
import struct
import subprocess
import sys
import tempfile

import openpyxl

COLUMNS = [("SN.", 20), ("TestResult", 9), ("Channel", 8), ("Bank", 6), ("Lun", 6),
           ("TotalBadNum", 13), ("EraseFailNum", 13), ("ProgramFailNum", 15), ("ECCFailNum", 12),
           ("FactoryBadNum", 15), ("Plane0Num", 10), ("Plane1Num", 10), ("Plane2Num", 10),
           ("Plane3Num", 10), ("PlaneMaxBad", 12), ("tErase_SLC", 10), ("tErase", 6),
           ("tProg_SLC", 10), ("tProg", 6), ("tRead_SLC", 10), ("tRead", 6)]

# channel, bank, LUN, TotalBadNum .. Plane3Num (9 x 16 bit), TestResult, tErase_SLC, tErase,
# tProg_SLC, tRead_SLC, tProg, tRead, serial text (48 bytes): 80 bytes, little-endian.
RECORD = struct.Struct("<3B9H3B4H48s")
assert RECORD.size == 80


def die_files(folder):
    names = []
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith(".") or os.path.splitext(name)[1].lower() != ".bin":
            continue
        if os.path.isfile(path):
            names.append(name)
    return [os.path.join(folder, name) for name in sorted(names)]


def expected_row(path):
    with open(path, "rb") as f:
        data = f.read(80)
    data = data + bytes(80 - len(data))
    (ch, bank, lun, total, erase, program, ecc, factory, p0, p1, p2, p3,
     result, t_erase_slc, t_erase, t_prog_slc, t_read_slc, t_prog, t_read, serial) = RECORD.unpack(data)
    serial = serial.split(b"\0", 1)[0]
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in serial)
    return [text if text else None, "Pass" if result == 0 else result, ch, bank, lun, total, erase,
            program, ecc, factory, p0, p1, p2, p3, max(p0, p1, p2, p3), t_erase_slc, t_erase,
            t_prog_slc, t_prog, t_read_slc, t_read]


def check(workbook_path, folder):
    failures = []
    book = openpyxl.load_workbook(workbook_path)
    if len(book.worksheets) != 1:
        failures.append("worksheets: %d" % len(book.worksheets))
    sheet = book.worksheets[0]
    files = die_files(folder)
    if sheet.max_row != len(files) + 1 or sheet.max_column != len(COLUMNS):
        failures.append("extent %d x %d, wanted %d x %d" %
                        (sheet.max_row, sheet.max_column, len(files) + 1, len(COLUMNS)))
    for k, (header, width) in enumerate(COLUMNS, start=1):
        letter = openpyxl.utils.get_column_letter(k)
        if sheet.cell(1, k).value != header:
            failures.append("header %s: %r" % (letter, sheet.cell(1, k).value))
        got = sheet.column_dimensions[letter].width
        if got is None or int(got) != width:
            failures.append("width %s: %r, wanted %d" % (letter, got, width))
    for i, path in enumerate(files, start=2):
        for k, want in enumerate(expected_row(path), start=1):
            got = sheet.cell(i, k).value
            if got != want or type(got) is not type(want):
                failures.append("%s row %d column %d: %r, wanted %r" %
                                (os.path.basename(path), i, k, got, want))
    return files, failures


def report(files, failures):
    for failure in failures:
        print("FAIL", failure)
    print("%d die files checked, %d failures" % (len(files), len(failures)))
    return 1 if failures else 0


def main():
    if sys.argv[1] == "--workbook":
        return report(*check(sys.argv[2], os.path.dirname(sys.argv[2])))
    writer = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        out = subprocess.run([writer, root], check=True, capture_output=True, text=True).stdout
        workbook_path = out.strip().splitlines()[-1]
        folder = os.path.dirname(workbook_path)
        files, failures = check(workbook_path, folder)
        # The writer's case that must reach the sheet: a serial with bytes no sheet text may hold.
        book = openpyxl.load_workbook(workbook_path)
        serials = [c.value for c in book.worksheets[0]["A"]]
        if "??ab?c" not in serials:
            failures.append("no replaced serial among %r" % serials)
    return report(files, failures)


if __name__ == "__main__":
    sys.exit(main())
