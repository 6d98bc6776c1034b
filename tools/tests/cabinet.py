"""Windows packages that carry a cabinet: gcab makes the cabinet from our own files and a
tiny mingw-built executable carries it as its resource RCDATA "CABINET", the layout of
Windows' self-extracting cabinet packages. Used by the package tests and the e2e tests.
"""
import os
import shutil
import struct
import subprocess
import tempfile

WINDRES = "x86_64-w64-mingw32-windres"
CC = "x86_64-w64-mingw32-gcc"


def missing_tools():
    """The tools this module needs that are not installed, as a text ('' when none)."""
    return " ".join(t for t in ("gcab", WINDRES, CC) if not shutil.which(t))


def make_cab(files, compress=True):
    """The bytes of a cabinet (MSZIP, or stored) holding `files` ({name: bytes}); a '/' in a
    name becomes the cabinet's backslash."""
    with tempfile.TemporaryDirectory(prefix="korv-cab-") as tmp:
        src = os.path.join(tmp, "src")
        for name, data in files.items():
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        out = os.path.join(tmp, "out.cab")
        subprocess.run(["gcab", "-c"] + (["-z"] if compress else []) + [out] + sorted(files),
                       cwd=src, check=True, timeout=60, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return bytearray(f.read())


def file_records(cab):
    """{name: offset of its CFFILE record} of a cabinet (bytes): size, offset in the
    folder, folder, date, time, attributes, then the name."""
    first, = struct.unpack_from("<I", cab, 0x10)
    count, = struct.unpack_from("<H", cab, 0x1C)
    records, at = {}, first
    for _ in range(count):
        end = cab.index(b"\0", at + 16)
        records[cab[at + 16:end].decode("latin-1").replace("\\", "/")] = at
        at = end + 1
    return records


def hollow(cab, empty, inside):
    """Makes each file named in `empty` an empty file recorded inside the bytes of the file
    `inside`, in place: the layout that makes a cabinet reader go back for each."""
    records = file_records(cab)
    size, offset = struct.unpack_from("<II", cab, records[inside])
    for i, name in enumerate(empty):
        struct.pack_into("<II", cab, records[name], 0, offset + (i + 1) * size // (len(empty) + 1))
    return cab


def without_record(cab, name):
    """The cabinet with the CFFILE record of `name` taken out and its data left in place:
    a gap in its folder that a reader unpacks to reach the files after it."""
    flags, = struct.unpack_from("<H", cab, 0x1E)
    assert not flags & 4, "a cabinet with reserved fields"
    at = file_records(cab)[name]
    length = cab.index(b"\0", at + 16) + 1 - at
    folders, files = struct.unpack_from("<HH", cab, 0x1A)
    size, = struct.unpack_from("<I", cab, 8)
    struct.pack_into("<I", cab, 8, size - length)
    struct.pack_into("<H", cab, 0x1C, files - 1)
    for i in range(folders):
        start, = struct.unpack_from("<I", cab, 36 + 8 * i)
        if start > at:
            struct.pack_into("<I", cab, 36 + 8 * i, start - length)
    del cab[at:at + length]
    return cab


def make_carrier(cab, output):
    """Writes to `output` a Windows executable whose resource RCDATA "CABINET" is `cab`."""
    with tempfile.TemporaryDirectory(prefix="korv-carrier-") as tmp:
        with open(os.path.join(tmp, "payload.cab"), "wb") as f:
            f.write(bytes(cab))
        with open(os.path.join(tmp, "carrier.rc"), "w") as f:
            f.write('CABINET RCDATA "payload.cab"\n')
        with open(os.path.join(tmp, "carrier.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run([WINDRES, "carrier.rc", "-O", "coff", "-o", "carrier.o"], cwd=tmp, check=True, timeout=60)
        subprocess.run([CC, "-s", "-o", os.path.abspath(output), "carrier.c", "carrier.o"], cwd=tmp,
                       check=True, timeout=60)
    os.chmod(output, 0o755)


def resource_layout(exe):
    """Where the resource directory is recorded in a PE file `exe` (bytes): the file offsets
    of its data-directory entry (address, size), of the first resource's data entry
    (address, size) and of the resource's bytes."""
    pe, = struct.unpack_from("<I", exe, 0x3C)
    sections, optional_size = struct.unpack_from("<H12xH", exe, pe + 6)
    optional = pe + 24
    magic, = struct.unpack_from("<H", exe, optional)
    directory = optional + (112 if magic == 0x20B else 96) + 2 * 8
    rva, _ = struct.unpack_from("<II", exe, directory)
    table = []
    for i in range(sections):
        size, address, raw_size, raw = struct.unpack_from("<IIII", exe, optional + optional_size + 40 * i + 8)
        table.append((address, raw_size, raw))

    def offset(address):
        for start, raw_size, raw in table:
            if start <= address < start + raw_size:
                return raw + address - start
        raise ValueError("address %#x is in no section" % address)

    base = offset(rva)
    at = 0
    for _ in range(3):  # type, name, language: the first entry of each
        _, target = struct.unpack_from("<II", exe, base + at + 16)
        at = target & 0x7FFFFFFF
    data_entry = base + at
    data_rva, _ = struct.unpack_from("<II", exe, data_entry)
    return directory, data_entry, offset(data_rva)
