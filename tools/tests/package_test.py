#!/usr/bin/env python3
"""korvpack and the package stubs, run as programs on real folders.

Run one group: package_test.py -v RoundTrip (the paths come from the environment that
CTest sets: KORVPACK, KORV_LINUX_STUB, KORV_WINDOWS_STUB).
"""
import hashlib
import io
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
from unittest import mock
import warnings
import zipfile

import cabinet

KORVPACK = os.environ["KORVPACK"]
LINUX_STUB = os.environ["KORV_LINUX_STUB"]
# The 64-bit Windows stub, the one Wine runs on these machines, and the 32-bit one that
# korvpack puts in front of a Windows package by default (it runs on every Windows).
WINDOWS_STUB = os.environ.get("KORV_WINDOWS_STUB", "")
WINDOWS32_STUB = os.environ.get("KORV_WINDOWS32_STUB", "")
UNPACK = os.environ.get("KORV_UNPACK", "")

# The utility's command line " /Q /T:C:\KVtemp\SetFile\ /C" as a Windows C runtime
# splits it: an empty program name first.
UTILITY_ARGV = ["", "/Q", "/T:C:\\KVtemp\\SetFile\\", "/C"]

# What a package for one VAN company holds, in small: subfolders, an empty file, an
# empty folder, a Korean name and a file large enough to take several buffers.
PACKAGE_FILES = {
    "vxworks.z": bytes((i * 7919) % 251 for i in range(300000)) + os.urandom(70000),
    "config/kvconfig.cfg": b"[modem]\nvan=NICE\n",
    "cert/NICE/\uc778\uc99d\uc11c.der": b"\x30\x82\x01\x0a" + bytes(range(256)),
    "web/doc/homemain.hkv": b"<html>\xc7\xd1\xb1\xb9</html>\n" * 500,
    "empty.txt": b"",
}
PACKAGE_FOLDERS = ["logs"]


def architecture(program):
    """What a stub or a program runs on, read from its PE or ELF header."""
    machines = {0x14C: "32-bit x86", 0x8664: "x86-64", 3: "32-bit x86", 62: "x86-64"}
    with open(program, "rb") as f:
        data = f.read(4096)
    if data[:2] == b"MZ":
        pe, = struct.unpack_from("<I", data, 0x3C)
        return machines[struct.unpack_from("<H", data, pe + 4)[0]]
    return machines[struct.unpack_from("<H", data, 18)[0]]


def write_tree(root, files, folders=()):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for name in folders:
        os.makedirs(os.path.join(root, name), exist_ok=True)


def snapshot(root):
    """Every file's bytes, every folder and every link below root, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = "folder"
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def zip_of(entries):
    """A plain zip (no stub) of (name or ZipInfo, bytes) pairs, deflated."""
    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are made on purpose
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries:
                z.writestr(name, data)
    return bytearray(buffer.getvalue())


def headers(data):
    """(central header offset, local header offset, name) of every entry."""
    end = data.rfind(b"PK\x05\x06")
    count, _, offset = struct.unpack_from("<HII", data, end + 10)
    pos = offset
    for _ in range(count):
        n, m, k = struct.unpack_from("<HHH", data, pos + 28)
        (local,) = struct.unpack_from("<I", data, pos + 42)
        yield pos, local, bytes(data[pos + 46:pos + 46 + n]).decode()
        pos += 46 + n + m + k


def patch(data, name, packed=None, size=None):
    """Changes an entry's recorded sizes in its local and its central header alike."""
    for central, local, entry in list(headers(data)):
        if entry != name:
            continue
        if packed is not None:
            struct.pack_into("<I", data, central + 20, packed)
            struct.pack_into("<I", data, local + 18, packed)
        if size is not None:
            struct.pack_into("<I", data, central + 24, size)
            struct.pack_into("<I", data, local + 22, size)
    return data


def symlink_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, target


# Names Windows cannot hold: refused by every reader of packages, on Linux too.
WINDOWS_NAME_CASES = [
    ("device name", zip_of([("CON", b"1")]), "device"),
    ("device name with an extension", zip_of([("a.txt", b"1"), ("nul.txt", b"2")]), "device"),
    ("device name as a folder", zip_of([("sub/Aux/x.cfg", b"1")]), "device"),
    ("device name with a number", zip_of([("com1.log", b"1")]), "device"),
    ("device name in lower case", zip_of([("lpt9", b"1")]), "device"),
    ("trailing dot", zip_of([("config.", b"1")]), "ending in a dot or a blank"),
    ("trailing blank", zip_of([("dir /x", b"1")]), "ending in a dot or a blank"),
    ("two files differing in case", zip_of([("a.txt", b"1"), ("A.TXT", b"2")]), "only in letter case"),
    ("a file and a folder differing in case", zip_of([("A", b"1"), ("a/b", b"2")]), "only in letter case"),
    ("two folders differing in case", zip_of([("Dir/x", b"1"), ("dir/y", b"2")]), "only in letter case"),
    ("Latin letters differing in case", zip_of([("\u00c9t\u00e9", b"1"), ("\u00e9t\u00e9", b"2")]),
     "only in letter case"),
]


class Workspace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korv-pack-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.drive = os.path.join(self.tmp, "drive_c")
        self.target = os.path.join(self.drive, "KVtemp", "SetFile")
        self.src = os.path.join(self.tmp, "src")
        write_tree(self.src, PACKAGE_FILES, PACKAGE_FOLDERS)

    def korvpack(self, *args):
        return subprocess.run([KORVPACK, *args], cwd=self.tmp, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def pack(self, name="NICE.exe", *extra):
        # The test files are no package for the field: built as test packages are.
        result = self.korvpack("-o", name, "--unchecked", *extra, self.src)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return os.path.join(self.tmp, name)

    def run_package(self, package, argv=UTILITY_ARGV):
        env = dict(os.environ, KORV_DRIVE_C=self.drive)
        return subprocess.run(argv, executable=package, env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def write_package(self, archive, name="BAD.exe"):
        path = os.path.join(self.tmp, name)
        with open(LINUX_STUB, "rb") as stub, open(path, "wb") as out:
            out.write(stub.read() + bytes(archive))
        os.chmod(path, 0o755)
        return path

    def signing_settings(self):
        """The settings that make korvpack sign with a code-signing certificate made now
        (self-signed: it is its own authority)."""
        key, cert = os.path.join(self.tmp, "signer.key"), os.path.join(self.tmp, "signer.pem")
        result = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                 "-out", cert, "-days", "2", "-subj", "/CN=KorvUpdate test VAN company",
                                 "-addext", "keyUsage=critical,digitalSignature",
                                 "-addext", "extendedKeyUsage=codeSigning"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return {"KORV_SIGN_CERT": cert, "KORV_SIGN_KEY": key, "KORV_SIGN_CAFILE": cert}

    def assertOneLineError(self, result, phrase):
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(phrase, lines[0])


class RoundTrip(Workspace):
    def test_utility_switches_unpack_every_byte(self):
        result = self.run_package(self.pack())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual((result.stdout, result.stderr), (b"", b""))  # /Q: says nothing
        self.assertEqual(snapshot(self.target), snapshot(self.src))
        self.assertEqual(stat.S_IMODE(os.stat(self.drive).st_mode), 0o700)

    def test_zip_tools_read_both_kinds_of_package(self):
        kinds = [("NICE.exe", [])]
        if os.path.exists(WINDOWS32_STUB):
            kinds.append(("SMARTRO.exe", ["--windows"]))
        for name, extra in kinds:
            with self.subTest(name):
                package = self.pack(name, *extra)
                self.assertEqual(stat.S_IMODE(os.stat(package).st_mode), 0o755)
                with open(package, "rb") as f:
                    self.assertEqual(f.read(2), b"MZ" if extra else b"\x7fE")
                test = subprocess.run(["unzip", "-t", package], capture_output=True, timeout=60)
                self.assertEqual(test.returncode, 0, test.stdout.decode() + test.stderr.decode())
                self.assertNotIn(b"warning", test.stdout + test.stderr)
                with zipfile.ZipFile(package) as z:
                    names = {n.rstrip("/") for n in z.namelist()}
                    self.assertTrue(set(PACKAGE_FILES) <= names, names)
                    self.assertEqual(z.read("vxworks.z"), PACKAGE_FILES["vxworks.z"])

    def test_deep_folders_met_in_turn_unpack_every_byte(self):
        # Files of two deep branches and the top, one after the other in the archive.
        deep = ["/".join(["d%d" % (i % 7)] * 150) for i in range(2)]
        files = {}
        for i in range(60):
            files["%s/f%02d" % (deep[i % 2], i) if i % 3 else "top%02d" % i] = b"%d\n" % i
        result = self.run_package(self.write_package(zip_of(files.items())))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        got = {k: v for k, v in snapshot(self.target).items() if v != "folder"}
        self.assertEqual(got, files)

    def test_without_quiet_it_tells_what_it_does(self):
        result = self.run_package(self.pack(), ["", "/T:C:\\KVtemp\\SetFile"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        out = result.stdout.decode()
        self.assertIn("Unpacking 5 files into C:\\KVtemp\\SetFile", out)
        self.assertIn("cert/NICE/\uc778\uc99d\uc11c.der", out)
        self.assertEqual(snapshot(self.target), snapshot(self.src))


class ExistingFolder(Workspace):
    def test_replaces_files_of_the_same_name_and_keeps_the_others(self):
        before = {
            "vxworks.z": b"old image",
            "keep.bin": b"left by an earlier run",
            "config/old.cfg": b"old",
            ".kvpart-0": b"leftover of a killed run",
        }
        write_tree(self.target, before)
        result = self.run_package(self.pack())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        expected = snapshot(self.src)
        expected.update({k: v for k, v in before.items() if k != "vxworks.z"})
        self.assertEqual(snapshot(self.target), expected)

    def test_a_link_in_the_target_is_replaced_not_written_through(self):
        outside = os.path.join(self.tmp, "outside.txt")
        write_tree(self.tmp, {"outside.txt": b"precious"})
        os.makedirs(self.target)
        os.symlink(outside, os.path.join(self.target, "vxworks.z"))
        result = self.run_package(self.pack())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(snapshot(self.target), snapshot(self.src))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"precious")

    def test_a_folder_it_cannot_use_takes_everything_back(self):
        outside = os.path.join(self.tmp, "outside")
        cases = {
            "a link out of the target": lambda path: os.symlink(outside, path),
            "a file": lambda path: write_tree(os.path.dirname(path), {"config": b"a file"}),
        }
        package = self.pack()
        for label, make in cases.items():
            with self.subTest(label):
                shutil.rmtree(self.drive, True)
                shutil.rmtree(outside, True)
                os.makedirs(outside)
                os.makedirs(self.target)
                make(os.path.join(self.target, "config"))
                before = snapshot(self.target)
                result = self.run_package(package)
                self.assertOneLineError(result, "config")
                self.assertEqual(snapshot(self.target), before)  # no file, no temporary, no folder
                self.assertEqual(os.listdir(outside), [])


class PlantedFolders(Workspace):
    def test_a_planted_folder_on_the_way_is_never_used(self):
        outside = os.path.join(self.tmp, "outside")

        def link(path):
            os.symlink(outside, path)

        def open_to_all(path):
            os.makedirs(path)
            os.chmod(path, 0o777)

        cases = {
            "SetFile a link": ("KVtemp/SetFile", link, "is a link or not a folder"),
            "KVtemp a link": ("KVtemp", link, "is a link or not a folder"),
            "KVtemp writable by others": ("KVtemp", open_to_all, "not the user's own private folder"),
            "SetFile writable by others": ("KVtemp/SetFile", open_to_all, "not the user's own private folder"),
        }
        package = self.pack()
        for label, (where, make, phrase) in cases.items():
            with self.subTest(label):
                shutil.rmtree(self.drive, True)
                shutil.rmtree(outside, True)
                os.makedirs(outside)
                path = os.path.join(self.drive, where)
                os.makedirs(os.path.dirname(path), mode=0o700)
                make(path)
                result = self.run_package(package)
                self.assertOneLineError(result, phrase)
                self.assertEqual(os.listdir(outside), [])
                if os.path.isdir(path) and not os.path.islink(path):
                    self.assertEqual(os.listdir(path), [])

    def test_a_drive_folder_that_is_a_link_is_not_used(self):
        real = os.path.join(self.tmp, "real")
        os.makedirs(real, mode=0o700)
        os.symlink(real, self.drive)
        result = self.run_package(self.pack())
        self.assertOneLineError(result, "the drive folder")
        self.assertEqual(os.listdir(real), [])


class BadPackages(Workspace):
    def cases(self):
        good = zip_of([("a.txt", b"first file"), ("big.bin", os.urandom(65536))])
        corrupt = bytearray(good)
        _, local, _ = list(headers(good))[1]
        corrupt[local + 30 + len("big.bin") + 30000] ^= 0x55
        beyond = bytearray(good)
        end = beyond.rfind(b"PK\x05\x06")
        struct.pack_into("<I", beyond, end + 16, struct.unpack_from("<I", beyond, end + 16)[0] + 0x7FFF0000)
        many = zip_of([("f%05d" % i, b"") for i in range(10001)])
        huge = patch(zip_of([("huge.bin", b"x")]), "huge.bin", size=0x80000000)
        total = zip_of([("p%d" % i, b"x") for i in range(3)])
        for i in range(3):
            patch(total, "p%d" % i, size=0x30000000)
        bomb = patch(zip_of([("zeros.bin", bytes(100000))]), "zeros.bin", size=1000)
        absolute = os.path.join(self.tmp, "evil")
        return [
            ("truncated in the middle", good[:len(good) // 2], "no archive found"),
            ("truncated end record", good[:-5], "no archive found"),
            ("a stub without an archive", b"", "no archive found"),
            ("corrupted data", corrupt, "damaged"),
            ("entry larger than the file", patch(bytearray(good), "big.bin", packed=0x7FFFFFFF),
             "more bytes than the package holds"),
            ("directory beyond the file", beyond, "more bytes than the package holds"),
            ("absolute path", zip_of([("a.txt", b"1"), (absolute, b"evil")]), "absolute path"),
            ("drive letter", zip_of([("C:evil.txt", b"evil")]), "drive"),
            ("backslash climb", zip_of([("..\\..\\evil", b"evil")]), "backslash"),
            ("dot-dot climb", zip_of([("../evil", b"evil")]), "climbs out"),
            ("dot-dot inside", zip_of([("sub/../../evil", b"evil")]), "climbs out"),
            ("symbolic link", zip_of([("a.txt", b"1"), symlink_entry("link", b"/etc")]), "symbolic link"),
            ("duplicate name", zip_of([("a.txt", b"1"), ("a.txt", b"2")]), "appears twice"),
            ("file and folder", zip_of([("a", b"1"), ("a/b", b"2")]), "also a folder"),
            ("too many entries", many, "more than 10000 entries"),
            ("one entry too large", huge, "larger than 1 GiB"),
            ("too much in all", total, "more than 2 GiB"),
            ("inflates past its size", bomb, "more than its recorded size"),
        ] + WINDOWS_NAME_CASES

    def test_each_is_refused_and_nothing_is_written(self):
        for label, archive, phrase in self.cases():
            with self.subTest(label):
                before = sorted(os.listdir(self.tmp))
                result = self.run_package(self.write_package(archive))
                self.assertOneLineError(result, phrase)
                self.assertFalse(os.path.exists(self.drive))
                self.assertEqual(sorted(os.listdir(self.tmp)), sorted(set(before) | {"BAD.exe"}))


class Switches(Workspace):
    def test_bad_command_lines_get_a_usage_line(self):
        package = self.pack()
        for argv in (["NICE.exe"], ["", "/Q", "/C"], ["", "/Q", "/T:"], ["", "/X", "/T:C:\\KVtemp"],
                     ["", "/Q", "/T:C:\\a", "/T:C:\\b"]):
            with self.subTest(argv):
                result = self.run_package(package, argv)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage:", result.stderr.decode())
                self.assertFalse(os.path.exists(self.drive))

    def test_letters_in_either_case(self):
        result = self.run_package(self.pack(), ["", "/q", "/t:c:\\KVtemp\\SetFile\\", "/c"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(snapshot(self.target), snapshot(self.src))

    def test_other_drives_are_not_mapped(self):
        result = self.run_package(self.pack(), ["", "/Q", "/T:D:\\KVtemp\\SetFile\\", "/C"])
        self.assertOneLineError(result, "only drive C:")


class Korvpack(Workspace):
    def test_refuses_with_one_line(self):
        os.makedirs(os.path.join(self.tmp, "linked"))
        os.symlink("/etc/passwd", os.path.join(self.tmp, "linked", "passwd"))
        write_tree(os.path.join(self.tmp, "backslash"), {"a\\b": b"1"})
        os.makedirs(os.path.join(self.tmp, "none"))
        write_tree(os.path.join(self.tmp, "device"), {"web/prn.hkv": b"1"})
        write_tree(os.path.join(self.tmp, "dotted"), {"vxworks.": b"1"})
        write_tree(os.path.join(self.tmp, "cases"), {"Doc/a": b"1", "doc": b"2"})
        cases = [
            (["-o", "NICE.zip", "src"], "must end in .exe"),
            (["-o", ".exe", "src"], "must end in .exe"),
            (["-o", "NICE.exe", "missing"], "no such folder: missing"),
            (["-o", "NICE.exe"], "usage:"),
            (["-o"], "-o needs the package's name"),
            (["--check"], "--check needs the package to check"),
            (["-o", "NICE.exe", "--sign"], "--sign needs the key file"),
            # Said before anything is signed: nothing is printed of what did not happen.
            (["-o", "missing/NICE.exe", "--unchecked", "--sign", "key.pem", "src"],
             "cannot create missing/NICE.exe: No such file"),
            # Its own folder's package would be packed into the next one.
            (["-o", "src/NICE.exe", "src"], "src/NICE.exe would be inside the folder it packs"),
            (["-o", "src/logs/NICE.exe", "src"], "inside the folder it packs"),
            (["-o", "NICE.exe", "--bogus", "src"], "unknown option --bogus"),
            (["-o", "NICE.exe", "--stub", "/nonexistent/stub", "src"], "stub is missing"),
            (["-o", "NICE.exe", "linked"], "symbolic link"),
            (["-o", "NICE.exe", "backslash"], "backslash"),
            (["-o", "NICE.exe", "none"], "holds no files"),
            (["-o", "NICE.exe", "device"], "device"),
            (["-o", "NICE.exe", "dotted"], "ending in a dot"),
            (["-o", "NICE.exe", "cases"], "only in letter case"),
        ]
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                        os.path.join(self.tmp, "key.pem")], check=True, timeout=30)
        before = snapshot(self.src)
        for args, phrase in cases:
            with self.subTest(args):
                result = self.korvpack(*args)
                self.assertOneLineError(result, phrase)
                self.assertEqual(result.stdout, b"")
                self.assertFalse([n for n in os.listdir(self.tmp) if n.lower().startswith("nice")])
                self.assertEqual(snapshot(self.src), before)

    def test_tells_what_it_packed(self):
        result = self.korvpack("-o", "SMARTRO.EXE", "--unchecked", "src")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        out = result.stdout.decode()
        for name in list(PACKAGE_FILES) + ["logs/"]:
            self.assertIn(name, out)
        self.assertIn("SMARTRO.EXE: 5 files, 6 folders", out)

    def test_an_encrypted_key_takes_its_passphrase_from_the_source_named(self):
        """KORV_MANIFEST_KEY_PASS names where the passphrase is (OpenSSL's -passin forms);
        libcrypto decrypts the key. The passphrase is never shown."""
        plain = os.path.join(self.tmp, "plain.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", plain],
                       check=True, timeout=30)
        keys = {"pkcs8": ["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc"],
                "traditional": ["openssl", "ec", "-aes256"]}
        secret = "pass-phrase-1"
        with open(os.path.join(self.tmp, "pass.txt"), "w") as f:
            f.write(secret + "\n")
        signed = "manifest KORVSUMS.TXT signed for NICE by key"
        cases = [
            # (the setting, more environment, standard input, what it says)
            (None, {}, None, "is encrypted: give its passphrase's source in KORV_MANIFEST_KEY_PASS"),
            ("env:KEY_PASS", {"KEY_PASS": secret}, None, signed),
            ("file:pass.txt", {}, None, signed),
            ("stdin", {}, secret + "\n", signed),
            ("env:KEY_PASS", {"KEY_PASS": "wrong"}, None, "cannot decrypt the key"),
            ("env:UNSET_PASS", {}, None, "the variable UNSET_PASS is not set"),
            (secret, {}, None, "must name the passphrase's source"),
        ]
        for kind, command in keys.items():
            key = os.path.join(self.tmp, kind + ".pem")
            subprocess.run(command + ["-in", plain, "-out", key, "-passout", "pass:" + secret], check=True,
                           timeout=30, capture_output=True)
            for setting, more, given, says in cases:
                with self.subTest(kind=kind, setting=setting, more=more):
                    env = dict(os.environ, **more)
                    env.pop("KORV_MANIFEST_KEY_PASS", None)
                    if setting:
                        env["KORV_MANIFEST_KEY_PASS"] = setting
                    result = subprocess.run([KORVPACK, "-o", "NICE.exe", "--unchecked", "--sign", key, "src"],
                                            cwd=self.tmp, env=env, capture_output=True, timeout=60,
                                            input=(given or "").encode())
                    self.assertNotIn(secret.encode(), result.stdout + result.stderr)
                    if says == signed:
                        self.assertEqual(result.returncode, 0, result.stderr.decode())
                        self.assertIn(says, result.stdout.decode())
                        os.remove(os.path.join(self.tmp, "NICE.exe"))
                    else:
                        self.assertEqual(result.returncode, 2)
                        self.assertOneLineError(result, says)
                        self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith("NICE")])

    def test_tells_the_release_version(self):
        result = self.korvpack("--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"korvpack %s\n" % os.environ["KORV_VERSION"].encode(), b""))


# What a package for the field holds (a NICE one), and what korvpack says of each way
# to fall short of it.
RECORD = b"R041101 2026/12/15 [KV5120M ADSL][VAN][NICE][V2.40]\r\n"
FIT_FILES = {"REVISION.TXT": RECORD, "vxworks.z": PACKAGE_FILES["vxworks.z"], "SERVER2.PEM": b"certificate\n",
             "config.reg": b"[config]\r\n", "doc/readme.txt": b"not sent\n"}
NO_NICE = {"SERVER2.PEM": None}  # for the packages of other companies
CERTIFICATE = "is missing: a %s package must hold it (the update deletes the modem's certificates)"
UNFIT = [
    # (what, package name, files changed (None: left out), the reasons[, korvpack's options])
    ("no image", "NICE.exe", {"vxworks.z": None}, ["the firmware image vxworks.z is missing"]),
    ("empty image", "NICE.exe", {"vxworks.z": b""}, ["the firmware image vxworks.z is empty"]),
    ("no record", "NICE.exe", {"REVISION.TXT": None}, ["the revision record REVISION.TXT is missing"]),
    ("record of another model", "NICE.exe", {"REVISION.TXT": b"R041101 [KV5130M][a][b][V1]\r\n"},
     ["the revision record REVISION.TXT does not name model KV5120M right after its first \"[\": "
      "the next run would refuse the modem"]),
    ("record of another revision", "KICC.exe", {"REVISION.TXT": b"R041102 [KV5120M][a][b][V1]\r\n", **NO_NICE},
     ["the revision record REVISION.TXT does not begin with revision R041101: the next run would refuse the modem"]),
    ("VAN version past the search", "KICC.exe",
     {"REVISION.TXT": b"R041101 [KV5120M]" + b"x" * 600 + b"[b][c][V1]", **NO_NICE},
     ["the revision record REVISION.TXT has no VAN version within its first 501 characters: "
      "the next run would refuse the modem"]),
    ("record over 64 KiB", "KICC.exe", {"REVISION.TXT": RECORD + b" " * 65536, **NO_NICE},
     ["the revision record REVISION.TXT is larger than 64 KiB: the next run would refuse the modem"]),
    ("NICE without its certificate", "NICE.exe", {"SERVER2.PEM": None}, ["SERVER2.PEM " + CERTIFICATE % "NICE"]),
    ("SMARTRO without its two", "SMARTRO.exe", NO_NICE,
     ["server.key " + CERTIFICATE % "SMARTRO", "server.pem " + CERTIFICATE % "SMARTRO"]),
    ("NICE in other letters", "nice.exe", {},
     ["the package's name differs from NICE only in letter case: no certificate would be sent"]),
    ("SMARTRO in other letters", "Smartro.EXE", {"server.key": b"k", "server.pem": b"p", **NO_NICE},
     ["the package's name differs from SMARTRO only in letter case: no certificate would be sent"]),
    # A browser's second download, or a name typed with a number: the package holds NICE's
    # certificate, and the update would delete the modem's and send none.
    ("NICE renamed", "NICE (1).exe", {},
     ["SERVER2.PEM is a certificate of NICE packages, but the package is named \"NICE (1)\": the update "
      "would not send it (rename the package NICE.exe)"]),
    ("SMARTRO renamed", "SMARTRO 2.exe", {"server.key": b"k", "server.pem": b"p", **NO_NICE},
     ["server.key is a certificate of SMARTRO packages, but the package is named \"SMARTRO 2\": the update "
      "would not send it (rename the package SMARTRO.exe)"]),
    ("record without a VAN version", "KICC.exe", {"REVISION.TXT": b"R041101 [KV5120M ADSL]\r\n", **NO_NICE},
     ["the revision record REVISION.TXT has no VAN version in its fourth pair of brackets ([...][...][...][V2.31]): "
      "the prompt would show none"]),
    # The Windows utility reaches its files by their names in code page 949.
    ("a Windows name outside code page 949", "NICE.exe",
     {"doc/caf\u00e9.txt": b"x", "\u00e9t\u00e9/a.txt": b"y", "doc/\uc778\uc99d.txt": b"z"},
     ["%s: the Windows utility cannot open this name: it holds a character outside code page 949" % name
      for name in ("doc/caf\u00e9.txt", "\u00e9t\u00e9")], ["--windows", "--stub", WINDOWS_STUB]),
]


class Fitness(Workspace):
    """korvpack refuses a package unfit for the field, and --check says the same of a
    package of any kind the Linux build unpacks."""

    def setUp(self):
        super().setUp()
        # --check's temporary folders go here, to see that none is left.
        self.temp = os.path.join(self.tmp, "temp")
        os.makedirs(self.temp)

    def folder(self, changes=None, name="fit"):
        files = dict(FIT_FILES)
        for file, data in (changes or {}).items():
            files.pop(file) if data is None else files.__setitem__(file, data)
        write_tree(os.path.join(self.tmp, name), files)
        return os.path.join(self.tmp, name), files

    def check(self, package):
        result = subprocess.run([KORVPACK, "--check", package], capture_output=True, timeout=60,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.temp))
        self.assertEqual(os.listdir(self.temp), [])
        return result

    def reasons(self, result, package):
        prefix = "korvpack: %s: " % package
        lines = result.stderr.decode().splitlines()
        self.assertTrue(all(line.startswith(prefix) for line in lines), lines)
        return [line[len(prefix):] for line in lines]

    def test_unfit_packages_are_refused_and_none_is_written(self):
        for what, package, changes, reasons, *options in UNFIT:
            options = options[0] if options else []
            if "--windows" in options and not os.path.exists(WINDOWS_STUB):
                continue
            with self.subTest(what):
                folder, _ = self.folder(changes, what)
                result = self.korvpack("-o", package, *options, folder)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(self.reasons(result, package), reasons)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, package)))
                # Built anyway as a test package, --check finds the same.
                self.assertEqual(self.korvpack("-o", package, "--unchecked", *options, folder).returncode, 0)
                checked = self.check(os.path.join(self.tmp, package))
                self.assertEqual(checked.returncode, 1, checked.stderr.decode())
                self.assertEqual(self.reasons(checked, package), reasons)
                self.assertIn(package + ": not fit for the field", checked.stdout.decode())
                os.remove(os.path.join(self.tmp, package))

    def test_files_are_found_in_any_letter_case_as_windows_finds_them(self):
        folder, _ = self.folder({"REVISION.TXT": None, "revision.txt": RECORD, "vxworks.z": None,
                                 "VXWORKS.Z": b"image", "SERVER2.PEM": None, "Server2.pem": b"c"})
        self.assertEqual(self.korvpack("-o", "NICE.exe", folder).returncode, 0)

    def test_check_reads_each_kind_of_package(self):
        folder, files = self.folder()
        kinds = {"linux": ("a Linux package", [])}
        for kind, stub in (("windows", WINDOWS_STUB), ("windows32", WINDOWS32_STUB)):
            if os.path.exists(stub):
                kinds[kind] = ("a Windows package", ["--windows", "--stub", stub])
        if not cabinet.missing_tools():
            kinds["cabinet"] = ("a Windows package with a cabinet", [])
        listing = sorted("  %s  (%d bytes)" % (name, len(data)) for name, data in files.items())
        for kind, (says, options) in kinds.items():
            with self.subTest(kind):
                os.makedirs(os.path.join(self.tmp, kind))
                package = os.path.join(self.tmp, kind, "NICE.exe")
                if kind == "cabinet":
                    cabinet.make_carrier(cabinet.make_cab(files), package)
                else:
                    made = self.korvpack("-o", package, *options, folder)
                    self.assertEqual(made.returncode, 0, made.stderr.decode())
                result = self.check(package)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = result.stdout.decode().splitlines()
                # With what its stub runs on: which Windows can start it at all.
                self.assertEqual(lines[0], "NICE.exe: %s, stub for %s, %d files, %d bytes" % (
                    says, architecture(package), len(files), sum(map(len, files.values()))))
                self.assertEqual(sorted(line for line in lines if line.startswith("  ")), listing)
                self.assertEqual(lines[-1], "NICE.exe: fit for the field")
                # Cut short (to its first 1000 bytes), it cannot be read: exit 2, one line.
                with open(package, "rb") as f:
                    data = f.read()
                cut = os.path.join(self.tmp, kind, "CUT.exe")
                with open(cut, "wb") as f:
                    f.write(data[:1000])
                result = self.check(cut)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
                self.assertIn("CUT.exe: cannot be read: ", result.stderr.decode())

    def test_check_says_whether_and_by_which_key_it_is_signed(self):
        """--sign puts the manifest and signature in the package; --check names the key
        (the SHA-256 of its public DER) and counts a package that differs from what was
        signed, or is renamed, as unfit."""
        folder, _ = self.folder()
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                       check=True, timeout=30)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True, timeout=30).stdout
        fingerprint = "SHA256:" + hashlib.sha256(der).hexdigest()
        signed = os.path.join(self.tmp, "NICE.exe")
        made = self.korvpack("-o", signed, "--sign", key, folder)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertIn("NICE.exe: manifest KORVSUMS.TXT signed for NICE by key %s\n" % fingerprint,
                      made.stdout.decode())
        summaries = {signed: made.stdout.decode()}
        with zipfile.ZipFile(signed) as package:
            signature_files = {name: package.read(name) for name in ("KORVSUMS.TXT", "KORVSUMS.SIG")}
        # The signed package unzipped and one file changed: packed as it is, the utility
        # would refuse it, so korvpack does too; with --sign it signs the folder anew.
        tampered = os.path.join(self.tmp, "tampered")
        write_tree(tampered, dict(FIT_FILES, **signature_files, **{"config.reg": b"[other]\r\n"}))
        for sub in ("t", "u", "r"):
            os.makedirs(os.path.join(self.tmp, sub))
        refused = self.korvpack("-o", os.path.join(self.tmp, "t", "NICE.exe"), tampered)
        self.assertEqual(refused.returncode, 1, refused.stderr.decode())
        self.assertEqual(self.reasons(refused, "NICE.exe"), [
            "config.reg: holds 9 bytes where the manifest says 10: the utility would refuse the package "
            "(sign it again with --sign KEY.pem, or leave out KORVSUMS.TXT and KORVSUMS.SIG)"])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "t")), [])
        self.assertEqual(self.korvpack("-o", os.path.join(self.tmp, "t", "NICE.exe"), "--unchecked",
                                       tampered).returncode, 0)
        resigned = os.path.join(self.tmp, "r", "NICE.exe")
        made = self.korvpack("-o", resigned, "--sign", key, tampered)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertIn("NICE.exe: the folder's KORVSUMS.SIG and KORVSUMS.TXT replaced by the new manifest and "
                      "signature\n", made.stdout.decode())
        summaries[resigned] = made.stdout.decode()
        self.assertEqual(self.korvpack("-o", os.path.join(self.tmp, "u", "NICE.exe"), folder).returncode, 0)
        shutil.copy(signed, os.path.join(self.tmp, "KICC.exe"))
        by_key = "manifest signed by key " + fingerprint
        for what, package, says, reasons in [
                ("signed", signed, by_key, []),
                ("unsigned", os.path.join(self.tmp, "u", "NICE.exe"), "no signed manifest", []),
                ("changed after signing", os.path.join(self.tmp, "t", "NICE.exe"), by_key,
                 ["config.reg: holds 9 bytes where the manifest says 10"]),
                ("signed again after the change", resigned, by_key, []),
                ("renamed", os.path.join(self.tmp, "KICC.exe"), by_key,
                 ["SERVER2.PEM is a certificate of NICE packages, but the package is named \"KICC\": the update "
                  "would not send it (rename the package NICE.exe)",
                  "KORVSUMS.TXT: is signed for VAN company \"NICE\", not for this package's name"])]:
            with self.subTest(what):
                result = self.check(package)
                name = os.path.basename(package)
                self.assertEqual(result.returncode, 1 if reasons else 0, result.stderr.decode())
                self.assertIn("%s: %s\n" % (name, says), result.stdout.decode())
                self.assertEqual(self.reasons(result, name), reasons)
                # The build's summary counts the files and bytes --check counts, the
                # manifest and its signature included.
                if package in summaries:
                    made = re.search(r"(\d+) files, \d+ folders, (\d+) bytes", summaries[package]).groups()
                    checked = re.search(r"(\d+) files, (\d+) bytes", result.stdout.decode()).groups()
                    self.assertEqual(made, checked)

    def test_a_stop_ends_each_mode_and_leaves_nothing(self):
        """A signal in the middle of the work: the work under way ends, the temporary
        package and folders go, one line, and the status a shell gives a stopped program."""
        # Enough files and bytes that the work under way is far from its end.
        big = os.path.join(self.tmp, "big")
        write_tree(big, dict({"f/%04d" % i: b"%d" % i for i in range(3000)}, **{"vxworks.z": os.urandom(32 << 20)}))
        os.makedirs(os.path.join(self.tmp, "made"))
        package = os.path.join(self.tmp, "made", "BIG.exe")
        self.assertEqual(self.korvpack("-o", package, "--unchecked", big).returncode, 0)
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                       check=True, timeout=30)
        rows = [
            # (what, the arguments, the signal, sent once this appears in the folder)
            ("signing and packing", ["-o", "NICE.exe", "--unchecked", "--sign", key, big], signal.SIGTERM,
             (self.tmp, "NICE.exe.")),
            ("checking", ["--check", package], signal.SIGINT, (self.temp, "korvpack-")),
        ]
        if shutil.which("osslsigncode") and os.path.exists(WINDOWS_STUB):
            windows = ["--windows", "--stub", WINDOWS_STUB]
            rows.append(("signing for Windows", ["-o", "NICE.exe", *windows, "--unchecked", big], signal.SIGHUP,
                         (self.tmp, ".signed")))
        env = dict(os.environ, TMPDIR=self.temp, **self.signing_settings())
        for what, args, signo, (where, mark) in rows:
            with self.subTest(what):
                run = subprocess.Popen([KORVPACK, *args], cwd=self.tmp, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                while run.poll() is None and not [n for n in os.listdir(where) if mark in n]:
                    time.sleep(0.001)
                run.send_signal(signo)
                out, err = run.communicate(timeout=60)
                self.assertEqual((run.returncode, err), (128 + signo, b"korvpack: stopped\n"))
                self.assertEqual(out, b"")
                self.assertEqual(os.listdir(self.temp), [])
                self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith("NICE")])

    def test_a_stop_ends_the_wait_for_a_passphrase(self):
        """korvpack waiting for an encrypted key's passphrase on standard input or on a
        descriptor nobody writes to: SIGINT or SIGTERM ends it within a second, as a stop."""
        plain = os.path.join(self.tmp, "plain.pem")
        key = os.path.join(self.tmp, "encrypted.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", plain],
                       check=True, timeout=30)
        subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", key,
                        "-passout", "pass:secret"], check=True, timeout=30, capture_output=True)
        for source, signo in (("stdin", signal.SIGINT), ("fd", signal.SIGTERM)):
            with self.subTest(source=source, signal=signo):
                silent, kept_open = os.pipe()
                setting = "stdin" if source == "stdin" else "fd:%d" % silent
                try:
                    run = subprocess.Popen([KORVPACK, "-o", "NICE.exe", "--unchecked", "--sign", key, "src"],
                                           cwd=self.tmp, env=dict(os.environ, KORV_MANIFEST_KEY_PASS=setting),
                                           stdin=silent, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           pass_fds=(silent,))
                finally:
                    os.close(silent)
                try:
                    time.sleep(0.5)  # long enough to be waiting
                    self.assertIsNone(run.poll(), "korvpack did not wait for the passphrase")
                    run.send_signal(signo)
                    try:
                        out, err = run.communicate(timeout=1.5)
                    except subprocess.TimeoutExpired:
                        self.fail("korvpack still waits for the passphrase after the signal")
                    self.assertEqual((run.returncode, out, err), (128 + signo, b"", b"korvpack: stopped\n"))
                    self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith("NICE")])
                finally:
                    os.close(kept_open)
                    if run.poll() is None:
                        run.kill()
                    run.communicate()

    def test_check_of_what_is_no_package(self):
        os.mkfifo(os.path.join(self.tmp, "FIFO.exe"))
        for path in ("missing.exe", "FIFO.exe", self.src):
            with self.subTest(path):
                result = self.check(os.path.join(self.tmp, path))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)


class WindowsPackages(Workspace):
    """Windows packages unpacked by the Linux build itself: a cabinet in the resources, or
    the zip archive after the Windows stub."""

    def setUp(self):
        super().setUp()
        missing = cabinet.missing_tools()
        if missing:
            self.skipTest("missing: " + missing)
        self.files = dict(PACKAGE_FILES)
        del self.files["empty.txt"]  # gcab stores no empty file
        self.files["doc/homemain.hkv"] = self.files.pop("web/doc/homemain.hkv")

    def unpack(self, package, line=None):
        return subprocess.run([UNPACK, package] + ([line] if line else []), capture_output=True, timeout=60,
                              env=dict(os.environ, KORV_DRIVE_C=self.drive), stdin=subprocess.DEVNULL)

    def carrier(self, cab, name="NICE.exe"):
        path = os.path.join(self.tmp, name)
        cabinet.make_carrier(cab, path)
        return path

    def assertRefused(self, result, phrase):
        """One line, the trace's record of what the package's stub would have said."""
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        event = json.loads(lines[0])
        self.assertEqual(event["ev"], "process")
        self.assertIn("damaged package, nothing unpacked", event["output"])
        self.assertIn(phrase, event["output"])
        self.assertFalse(os.path.exists(self.drive))

    def test_cabinets_unpack_every_byte(self):
        for compress in (True, False):
            with self.subTest(compress=compress):
                shutil.rmtree(self.drive, True)
                result = self.unpack(self.carrier(cabinet.make_cab(self.files, compress)))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                expected = {k: v for k, v in snapshot(self.target).items() if v != "folder"}
                self.assertEqual(expected, self.files)

    def test_names_in_the_code_page_of_korean_windows(self):
        cab = cabinet.make_cab({"AAAA.der": b"certificate"})
        at = cab.index(b"AAAA.der")
        cab[at:at + 4] = "\uc778\uc99d".encode("cp949")  # without the cabinet's UTF-8 flag
        result = self.unpack(self.carrier(cab))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(snapshot(self.target), {"\uc778\uc99d.der": b"certificate"})

    def test_korvpack_windows_package_unpacks_every_byte(self):
        if not os.path.exists(WINDOWS32_STUB):
            self.skipTest("the Windows stub is missing")
        result = self.unpack(self.pack("NICE.exe", "--windows"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(snapshot(self.target), snapshot(self.src))

    @unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"), "osslsigncode is missing")
    def test_signed_korvpack_package_verifies_and_unpacks_every_byte(self):
        if not os.path.exists(WINDOWS32_STUB):
            self.skipTest("the Windows stub is missing")
        settings = self.signing_settings()
        with mock.patch.dict(os.environ, settings):
            result = self.korvpack("-o", "NICE.exe", "--windows", "--unchecked", self.src)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        # Named so that it is not taken for the manifest's signature.
        self.assertIn(b"for Windows, with an Authenticode signature\n", result.stdout)
        package = os.path.join(self.tmp, "NICE.exe")
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", settings["KORV_SIGN_CAFILE"], "-in", package],
                                capture_output=True, timeout=60)
        self.assertEqual(verify.returncode, 0, verify.stdout[-1500:])
        # The archive ends where the signature begins: every reader still finds it.
        result = self.unpack(package)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(snapshot(self.target), snapshot(self.src))
        self.assertEqual(subprocess.run(["unzip", "-tq", package], capture_output=True).returncode, 0)

        # A certificate it cannot use: one line, and no package.
        cases = {"a key alone": {"KORV_SIGN_KEY": settings["KORV_SIGN_KEY"]},
                 "no authority that trusts it": dict(settings, KORV_SIGN_CAFILE="")}
        for case, bad in cases.items():
            with self.subTest(case=case), mock.patch.dict(os.environ, bad):
                result = self.korvpack("-o", "SMARTRO.exe", "--windows", "--unchecked", self.src)
                self.assertEqual(result.returncode, 2)
                self.assertOneLineError(result, "korvpack: ")
                self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith("SMARTRO")), [])

    def test_switches_as_the_stubs_take_them(self):
        package = self.carrier(cabinet.make_cab({"a.txt": b"1"}))
        result = self.unpack(package, " /q /t:c:\\Other\\ /c")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(snapshot(os.path.join(self.drive, "Other")), {"a.txt": b"1"})
        for line in (" /Q /C", " /Q /X /T:C:\\a"):
            with self.subTest(line):
                self.assertEqual(self.unpack(package, line).returncode, 2)

    def test_a_stop_request_ends_the_unpacking_and_takes_it_back(self):
        if not os.path.exists(WINDOWS_STUB):
            self.skipTest("the Windows stub is missing")
        files = [("f%04d" % i, os.urandom(16384)) for i in range(3000)]
        package = os.path.join(self.tmp, "NICE.exe")
        with open(WINDOWS_STUB, "rb") as stub, open(package, "wb") as out:
            out.write(stub.read() + bytes(zip_of(files)))
        unpack = subprocess.Popen([UNPACK, package], stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, KORV_DRIVE_C=self.drive))
        # As soon as the first file is being written.
        first = os.path.join(self.target, ".kvpart-0")
        while not os.path.exists(first) and unpack.poll() is None:
            time.sleep(0.001)
        unpack.send_signal(signal.SIGTERM)
        _, err = unpack.communicate(timeout=60)
        self.assertEqual(unpack.returncode, 1, err.decode())
        self.assertIn("stopped, nothing unpacked", json.loads(err)["output"])
        self.assertEqual(snapshot(self.target), {})

    def test_an_elf_file_is_no_windows_package(self):
        self.assertEqual(self.unpack(self.pack()).returncode, 65)

    def test_a_link_on_the_way_is_not_followed(self):
        package = self.carrier(cabinet.make_cab({"a.txt": b"1"}))
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(self.drive, "KVtemp"), mode=0o700)
        os.chmod(self.drive, 0o700)
        os.symlink(outside, os.path.join(self.drive, "KVtemp", "SetFile"))
        result = self.unpack(package)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is a link or not a folder", json.loads(result.stderr)["output"])
        self.assertEqual(os.listdir(outside), [])

    def hostile_cabinets(self):
        """(label, executable bytes, phrase) of packages that must be refused whole."""
        def renamed(old, new):
            cab = cabinet.make_cab({"a.txt": b"first", old: b"evil"})
            at = cab.index(old.replace("/", "\\").encode())
            cab[at:at + len(new)] = new.encode()
            return cab

        def bigger_than_its_folder():
            cab = cabinet.make_cab({"a.txt": b"first", "b.txt": b"second"})
            at = cab.index(b"b.txt\0") - 16  # the file's record: its size first
            struct.pack_into("<I", cab, at, 10 << 20)
            return cab

        def spanning():
            # The header says another cabinet follows, and names it.
            cab = cabinet.make_cab({"a.txt": b"first"})
            names = b"NEXT.CAB\0DISK2\0"
            struct.pack_into("<H", cab, 30, struct.unpack_from("<H", cab, 30)[0] | 2)
            folders, = struct.unpack_from("<H", cab, 26)
            for i in range(folders):
                at = 36 + 8 * i
                struct.pack_into("<I", cab, at, struct.unpack_from("<I", cab, at)[0] + len(names))
            for at in (8, 16):  # the cabinet's size, where its file records start
                struct.pack_into("<I", cab, at, struct.unpack_from("<I", cab, at)[0] + len(names))
            return cab[:36] + names + cab[36:]

        good = cabinet.make_cab(self.files)
        cases = [
            ("a name that climbs", renamed("AAAevil", "..\\evil"), "climbs out"),
            ("a name deep that climbs", renamed("sub/AAAAAAAAAevil", "sub\\..\\..\\evil"), "climbs out"),
            ("an absolute name", renamed("AAevil", "\\evil"), "absolute path"),
            ("a drive name", renamed("AAevil", "C:evil"), "drive"),
            ("a device name", renamed("CON.txt", "CON.txt"), "device"),
            ("names differing in case", cabinet.make_cab({"a.txt": b"1", "A.TXT": b"2"}), "only in letter case"),
            ("a truncated cabinet", good[:len(good) // 2], "cut short"),
            ("a file bigger than its folder", bigger_than_its_folder(), "bigger than its folder"),
            ("a cabinet spanning several files", spanning(), "spread over several files"),
        ]
        for label, cab, phrase in cases:
            path = self.carrier(cab, "BAD.exe")
            with open(path, "rb") as f:
                yield label, bytearray(f.read()), phrase
        exe = bytearray(open(self.carrier(good, "BAD.exe"), "rb").read())
        directory, data_entry, _ = cabinet.resource_layout(exe)
        beyond = bytearray(exe)
        struct.pack_into("<I", beyond, directory, 0x7FFF0000)
        yield "a resource directory outside the file", beyond, "resource directory lies outside the file"
        longer = bytearray(exe)
        struct.pack_into("<I", longer, data_entry + 4, len(exe))
        yield "a resource longer than the file", longer, "lies outside the file"
        elsewhere = bytearray(exe)
        struct.pack_into("<I", elsewhere, data_entry, 0x7FFF0000)
        yield "a resource at an address outside the file", elsewhere, "lies outside the file"
        stub = b"MZ" + bytes(62)
        yield "no executable at all", bytearray(stub), "not a Windows executable"

    def test_hostile_packages_are_refused_whole(self):
        for label, exe, phrase in self.hostile_cabinets():
            with self.subTest(label):
                path = os.path.join(self.tmp, "BAD.exe")
                with open(path, "wb") as f:
                    f.write(exe)
                self.assertRefused(self.unpack(path), phrase)

    def test_zip_payload_of_windows_names_is_refused_whole(self):
        if not os.path.exists(WINDOWS_STUB):
            self.skipTest("the Windows stub is missing")
        with open(WINDOWS_STUB, "rb") as f:
            stub = f.read()
        for label, archive, phrase in WINDOWS_NAME_CASES:
            with self.subTest(label):
                path = os.path.join(self.tmp, "BAD.exe")
                with open(path, "wb") as f:
                    f.write(stub + bytes(archive))
                self.assertRefused(self.unpack(path), phrase)


class WindowsStub(Workspace):
    """The Windows stub in a throwaway Wine prefix."""

    def setUp(self):
        super().setUp()
        if not shutil.which("wine") or not os.path.exists(WINDOWS_STUB):
            self.skipTest("wine or the Windows stub is missing")
        prefix = os.path.join(self.tmp, "wineprefix")
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.env, timeout=60,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "wineboot", "-i"], env=self.env, timeout=240,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        self.drive = os.path.join(prefix, "drive_c")
        self.target = os.path.join(self.drive, "KVtemp", "SetFile")

    def wine(self, name):
        return subprocess.run(["wine", "C:\\" + name, "/Q", "/T:C:\\KVtemp\\SetFile\\", "/C"], env=self.env,
                              capture_output=True, timeout=120, stdin=subprocess.DEVNULL)

    def test_unpacks_and_refuses_damage(self):
        package = self.pack("NICE.exe", "--windows", "--stub", WINDOWS_STUB)
        shutil.copy(package, self.drive)
        result = self.wine("NICE.exe")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(snapshot(self.target), snapshot(self.src))

        shutil.rmtree(os.path.join(self.drive, "KVtemp"))
        with open(package, "rb") as f:
            damaged = bytearray(f.read())
        _, local, _ = [h for h in headers(damaged) if h[2] == "vxworks.z"][0]
        damaged[local + 30 + len("vxworks.z") + 8000] ^= 0xFF
        with open(os.path.join(self.drive, "BAD.exe"), "wb") as f:
            f.write(damaged)
        result = self.wine("BAD.exe")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"damaged package, nothing unpacked", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.drive, "KVtemp")))

        # Signed, the stub still finds its archive, which ends where the signature begins.
        if shutil.which("osslsigncode") and shutil.which("openssl"):
            with mock.patch.dict(os.environ, self.signing_settings()):
                shutil.copy(self.pack("SMARTRO.exe", "--windows", "--stub", WINDOWS_STUB), self.drive)
            result = self.wine("SMARTRO.exe")
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            self.assertEqual(snapshot(self.target), snapshot(self.src))


if __name__ == "__main__":
    unittest.main()
