#!/usr/bin/env python3
"""What ships: the installed tree, the Debian package, the manual pages, the Windows
executables of both cross-builds and the Windows release folder.

Run one group: ship_test.py -v Install (the paths come from the environment that CTest
sets: KORV_SOURCE_DIR, KORV_BINARY_DIR, KORV_WIN_BUILD_DIR, KORV_WIN32_BUILD_DIR,
KORV_PROGRAMS, KORV_LINUX_STUB).
"""
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KORV_SOURCE_DIR"]
BUILD = os.environ["KORV_BINARY_DIR"]
WIN_BUILD = os.environ.get("KORV_WIN_BUILD_DIR", "")
WIN32_BUILD = os.environ.get("KORV_WIN32_BUILD_DIR", "")
LINUX_STUB = os.environ["KORV_LINUX_STUB"]
# Windows packages carry the 32-bit stub, which runs on every Windows.
WINDOWS_STUB = os.path.join(WIN32_BUILD, "tools", "korvstub.exe")
# The programs a release ships besides korvpack: KorvUpdate and the others this build has.
SHIPPED = os.environ["KORV_PROGRAMS"].split(",")
SANITIZED = os.environ.get("KORV_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")

STUB_DIR = "usr/lib/korvupdate"
PROGRAMS = ["usr/bin/" + name for name in SHIPPED + ["korvpack"]]
MAN_PAGES = ["usr/share/man/man1/%s.1.gz" % name for name in SHIPPED + ["korvpack"]]
DOCS = ["usr/share/doc/korvupdate/copyright", "usr/share/doc/korvupdate/changelog.Debian.gz",
        "usr/share/doc/korvupdate/KorvUpdate-guide-ko.html",
        "usr/share/lintian/overrides/korvupdate"]
PACKAGE_FILES = {
    "vxworks.z": bytes(range(256)) * 300,
    "config/kvconfig.cfg": b"[modem]\nvan=NICE\n",
    "cert/NICE/ca.der": b"\x30\x82\x01\x0a",
}
UTILITY_ARGV = ["", "/Q", "/T:C:\\KVtemp\\SetFile\\", "/C"]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=240, stdin=subprocess.DEVNULL, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Every file below root, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, files in os.walk(root) for name in files)


class Ship(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korv-ship-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def install(self):
        root = os.path.join(self.tmp, "root")
        result = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return root

    def write_folder(self):
        folder = os.path.join(self.tmp, "nice-files")
        for name, data in PACKAGE_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return folder


class Install(Ship):
    def test_installs_the_programs_stubs_and_pages(self):
        root = self.install()
        expected = PROGRAMS + [STUB_DIR + "/korvstub"] + MAN_PAGES + DOCS
        if os.path.exists(WINDOWS_STUB):
            expected.append(STUB_DIR + "/korvstub.exe")
        self.assertEqual(tree(root), sorted(expected))
        for program in PROGRAMS + [STUB_DIR + "/korvstub"]:
            self.assertTrue(os.access(os.path.join(root, program), os.X_OK), program)
        self.assertEqual(read(os.path.join(root, STUB_DIR, "korvstub")), read(LINUX_STUB))

    def test_installed_korvpack_uses_the_installed_stubs(self):
        root = self.install()
        folder = self.write_folder()
        korvpack = os.path.join(root, "usr/bin/korvpack")
        kinds = [("korvstub", [])]
        if os.path.exists(WINDOWS_STUB):
            kinds.append(("korvstub.exe", ["--windows"]))
        for stub_name, options in kinds:
            with self.subTest(stub=stub_name):
                # A marked copy tells the installed stub from the build tree's; the bytes
                # between a stub and its archive are never read.
                stub = os.path.join(root, STUB_DIR, stub_name)
                marked = read(stub) + b"installed stub\0"
                with open(stub, "wb") as f:
                    f.write(marked)
                package = os.path.join(self.tmp, stub_name + "-NICE.exe")
                result = run([korvpack, "-o", package, "--unchecked"] + options + [folder])
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(read(package)[:len(marked)], marked)
                if stub_name == "korvstub.exe":
                    self.assertEqual(read(stub)[:-len(b"installed stub\0")], read(WINDOWS_STUB))
                listing = run(["unzip", "-l", package])
                self.assertEqual(listing.returncode, 0, listing.stderr)
                for name in PACKAGE_FILES:
                    self.assertIn(name.encode(), listing.stdout)

        # The Linux package made with the installed stub unpacks as the utility runs it.
        drive = os.path.join(self.tmp, "drive_c")
        os.makedirs(drive)
        package = os.path.join(self.tmp, "korvstub-NICE.exe")
        result = subprocess.run(UTILITY_ARGV, executable=package, env=dict(os.environ, KORV_DRIVE_C=drive),
                                capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, data in PACKAGE_FILES.items():
            self.assertEqual(read(os.path.join(drive, "KVtemp", "SetFile", name)), data, name)

    def test_build_tree_korvpack_still_finds_the_build_stubs(self):
        kinds = [("NICE.exe", [], LINUX_STUB)]
        if os.path.exists(WINDOWS_STUB):
            kinds.append(("SMARTRO.exe", ["--windows"], WINDOWS_STUB))
        for name, options, stub in kinds:
            with self.subTest(stub=stub):
                package = os.path.join(self.tmp, name)
                result = run([os.path.join(BUILD, "tools", "korvpack"), "-o", package, "--unchecked"] + options
                             + [self.write_folder()])
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(read(package)[:os.path.getsize(stub)], read(stub))
        if len(kinds) > 1:
            # A Windows package starts with the 32-bit stub, whatever Windows it meets.
            self.assertEqual(pe_headers(os.path.join(self.tmp, "SMARTRO.exe"))["format"], "pei-i386")


class ManPages(Ship):
    def pages(self):
        root = self.install()
        return {os.path.basename(p)[:-len(".1.gz")]: gzip.decompress(read(os.path.join(root, p))).decode()
                for p in MAN_PAGES}

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_pages_render_without_warnings(self):
        for name, page in self.pages().items():
            with self.subTest(page=name):
                result = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=page.encode(),
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr.decode(), "")
                text = re.sub(r".\x08", "", result.stdout.decode())
                self.assertIn("NAME", text)
                self.assertIn(name, text)

    def test_utility_page_names_every_setting_of_the_readme(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        settings = readme[readme.index("## Settings"):]
        settings = settings[:settings.index("\n## ", 1)]
        names = sorted(set(re.findall(r"`(KORV_[A-Z_]+)`", settings)))
        self.assertGreater(len(names), 5)
        page = self.pages()["KorvUpdate"]
        for name in names:
            self.assertIn(".B " + name + "\n", page, name)
        for status in [".B 0\n", ".B 1\n", ".B 128+"]:
            self.assertIn(status, page)


def cpack(out):
    """Makes the Debian package in `out`; returns its path."""
    result = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
    if result.returncode != 0:
        raise AssertionError(result.stdout.decode(errors="replace")[-2000:])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise AssertionError(os.listdir(out))
    return debs[0]


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"), "dpkg-dev is not installed")
class DebianPackage(Ship):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="korv-deb-")
        cls.deb = cpack(os.path.join(cls.out, "first"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def test_package_holds_the_programs_pages_and_dependencies(self):
        deb = self.deb
        contents = run(["dpkg-deb", "-c", deb]).stdout.decode()
        for path in PROGRAMS + [STUB_DIR + "/korvstub"] + MAN_PAGES + DOCS:
            self.assertRegex(contents, r" \./" + re.escape(path) + r"\n", path)

        fields = {}
        for field in ["Package", "Version", "Maintainer", "Depends", "Description"]:
            fields[field] = run(["dpkg-deb", "-f", deb, field]).stdout.decode().strip()
        self.assertEqual(fields["Package"], "korvupdate")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for library in [r"libcurl\d", r"libncursesw\d", r"zlib1g", r"libmspack\d", r"libssl\d"]:
            self.assertTrue(any(re.fullmatch(library, d) for d in depends), (library, depends))
        self.assertEqual(sorted(set(depends)), sorted(depends), "a package named twice in Depends")
        for program in SHIPPED + ["korvpack"]:
            self.assertIn(program, fields["Description"])

        # The stripped programs of the package still run; the changelog names its version.
        unpacked = os.path.join(self.tmp, "unpacked")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        result = run([os.path.join(unpacked, "usr/bin/korvpack"), "--help"])
        self.assertEqual((result.returncode, result.stdout[:15]), (0, b"usage: korvpack"))
        result = run([os.path.join(unpacked, "usr/bin/korvcheck"), "--help"])
        self.assertEqual((result.returncode, result.stdout[:16]), (0, b"usage: korvcheck"))
        result = run([os.path.join(unpacked, "usr/bin/KorvUpdate")])  # without a terminal: one line, status 1
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rb"^KorvUpdate: .+\n$")
        if os.path.exists(WINDOWS_STUB):
            self.assertEqual(read(os.path.join(unpacked, STUB_DIR, "korvstub.exe")), read(WINDOWS_STUB))
        changelog = gzip.decompress(read(os.path.join(unpacked, DOCS[1]))).decode()
        self.assertTrue(changelog.startswith("korvupdate (%s) " % fields["Version"]), changelog[:80])

    def test_installs_into_a_root_of_its_own_and_removes_cleanly(self):
        root = os.path.join(self.tmp, "root")
        for folder in ["info", "updates", "triggers"]:
            os.makedirs(os.path.join(root, "var/lib/dpkg", folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-not-root", "--force-depends"]
        result = run(dpkg + ["-i", self.deb])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        installed = [p for p in tree(root) if not p.startswith("var/")]
        self.assertEqual(installed, sorted(PROGRAMS + [STUB_DIR + "/korvstub"] + MAN_PAGES + DOCS +
                                           ([STUB_DIR + "/korvstub.exe"] if os.path.exists(WINDOWS_STUB) else [])))
        self.assertTrue(os.access(os.path.join(root, "usr/bin/KorvUpdate"), os.X_OK))
        result = run(dpkg + ["-r", "korvupdate"])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual([p for p in tree(root) if not p.startswith("var/")], [])

    @unittest.skipIf(SANITIZED or not shutil.which("lintian"), "lintian is not installed, or a sanitizer build")
    def test_lintian_finds_no_error(self):
        result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb])
        report = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        print("lintian:\n" + (report or "(nothing)\n"), file=sys.stderr)
        self.assertEqual(result.returncode, 0, report)
        self.assertNotRegex(report, r"(?m)^E: ")

    def test_same_bytes_each_time(self):
        # Another run of cpack, after the files' dates changed: SOURCE_DATE_EPOCH fixes them.
        for page in glob.glob(os.path.join(BUILD, "doc", "*.gz")):
            os.utime(page)
        again = cpack(os.path.join(self.out, "again"))
        self.assertEqual(read(again), read(self.deb))


def guide_texts():
    """Every text the utility shows, line by line (UTF-8): the catalogue's messages and the
    engine's texts."""
    sys.path.insert(0, os.path.join(SOURCE, "messages"))
    import catalogue
    # The paragraphs that name a cause (filled in from the PC's network) are shown as the box
    # says them; the guide tells what such a paragraph is in its own words.
    texts = list(catalogue.MSG.values()) + [text for name, text, _ in catalogue.load().texts
                                            if not name.startswith("Cause")]
    lines = [line.strip() for text in texts for line in text.split("\n")]
    # The two login-error words are compared, never shown.
    return [line for line in lines if len(line) > 2]


# Each Windows build: its folder, its toolchain, objdump's name for its format and its
# place in the release folder.
WINDOWS_BUILDS = [(WIN_BUILD, "x86_64", "pei-x86-64", ""), (WIN32_BUILD, "i686", "pei-i386", "x86/")]
HAVE_WINDOWS_BUILDS = all(os.path.exists(os.path.join(b[0], "shipped-programs.txt")) for b in WINDOWS_BUILDS)
# DLLs every Windows 7 has, which the executables may import; the C runtime is the system's
# msvcrt.dll (never the UCRT's api-ms-win-crt-*, nor a MinGW runtime DLL).
# Only these, which are KnownDLLs (or, comctl32, taken from the system's side-by-side store
# by the manifest), are imported at the start: Windows would take any other DLL of the same
# name from beside the program first. WinInet, CNG and the cabinet library are loaded from
# System32 at their first call.
WINDOWS7_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "comdlg32.dll", "shell32.dll",
                 "advapi32.dll", "ole32.dll", "shlwapi.dll", "ws2_32.dll", "msvcrt.dll"}


def shipped_executables(build):
    """The executables of the programs a Windows build ships, as its list names them."""
    with open(os.path.join(build, "shipped-programs.txt")) as f:
        return [line for line in f.read().splitlines() if line]


def windows_executables(build):
    """Every executable a Windows build makes for users: the shipped programs and the
    update packages' stub."""
    return shipped_executables(build) + [os.path.join(build, "tools", "korvstub.exe")]


def pe_headers(path):
    """The file format, subsystem version and imported DLLs that `objdump -p` shows."""
    result = run(["objdump", "-p", path])
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace"))
    text = result.stdout.decode(errors="replace")
    version = tuple(int(re.search(r"^%sSubsystemVersion\s+(\d+)$" % part, text, re.M).group(1))
                    for part in ("Major", "Minor"))
    return {"format": re.search(r"file format (\S+)", text).group(1),
            "subsystem": version,
            "time stamp": re.search(r"^Time/Date\s+(.*)$", text, re.M).group(1),
            "dlls": sorted(m.lower() for m in re.findall(r"DLL Name: (\S+)", text))}


WINDRES = shutil.which("x86_64-w64-mingw32-windres")  # it reads 32-bit executables too
RT_MANIFEST = 24
# Windows 7, 8, 8.1 and 10/11, as the manifest's compatibility section names them.
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


def resources_of(exe, folder):
    """{(type, name): data} of every resource of a Windows executable, read back by windres
    (names and types that are numbers as ints)."""
    res = os.path.join(folder, os.path.basename(exe) + ".res")
    result = run([WINDRES, "-i", exe, "-J", "coff", "-O", "res", "-o", res])
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace"))
    data, pos, out = read(res), 0, {}

    def name(at):
        if data[at:at + 2] == b"\xff\xff":
            return int.from_bytes(data[at + 2:at + 4], "little"), at + 4
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le"), end + 2

    while pos + 8 <= len(data):
        size, header = int.from_bytes(data[pos:pos + 4], "little"), int.from_bytes(data[pos + 4:pos + 8], "little")
        kind, at = name(pos + 8)
        ident, _ = name(at)
        if size:
            out[(kind, ident)] = data[pos + header:pos + header + size]
        pos = (pos + header + size + 3) // 4 * 4
    return out


def manifest_facts(xml):
    """What an application manifest asks of Windows."""
    import xml.etree.ElementTree as ET
    root = ET.fromstring(xml)
    v1, v3, compat = ("{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}",
                      "{urn:schemas-microsoft-com:compatibility.v1}")
    levels = [e.attrib for e in root.iter(v3 + "requestedExecutionLevel")]
    dependencies = [e.attrib.get("name") for d in root.iter(v1 + "dependentAssembly")
                    for e in d.iter(v1 + "assemblyIdentity")]
    return {"root": root.tag, "levels": levels, "dependencies": dependencies,
            "supported": {e.attrib["Id"] for e in root.iter(compat + "supportedOS")},
            "dpi": sorted({e.tag.split("}")[-1] for e in root.iter() if e.tag.split("}")[-1].startswith("dpiAware")})}


# Casts to the types of functions Windows calls back: a cast would hide a wrong calling
# convention, which only 32-bit Windows notices (it crashes there).
CALLBACK_CAST = re.compile(r"(?:\(\s*|_cast<\s*)(?:DLGPROC|WNDPROC|INTERNET_STATUS_CALLBACK|PHANDLER_ROUTINE|"
                           r"TIMERPROC|HOOKPROC|LPTHREAD_START_ROUTINE|PFNCALLBACK)\s*[)>]")


class WindowsExecutables(Ship):
    def test_no_function_handed_to_windows_is_cast(self):
        found = []
        for folder, _, names in os.walk(SOURCE):
            if os.path.relpath(folder, SOURCE).split(os.sep)[0].startswith(("build", ".git", "dist")):
                continue
            for name in names:
                if name.endswith((".cpp", ".h", ".c")):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        found += ["%s:%d" % (name, n) for n, line in enumerate(f, 1) if CALLBACK_CAST.search(line)]
        self.assertEqual(found, [])

    @unittest.skipUnless(HAVE_WINDOWS_BUILDS, "a Windows build is missing")
    def test_both_builds_run_on_windows_7_with_its_own_dlls(self):
        for build, _, form, _ in WINDOWS_BUILDS:
            for exe in windows_executables(build):
                with self.subTest(exe=exe):
                    headers = pe_headers(exe)
                    self.assertEqual(headers["format"], form)
                    # Windows 7 is version 6.1: it refuses a higher subsystem version.
                    self.assertLessEqual(headers["subsystem"], (6, 1))
                    self.assertEqual([d for d in headers["dlls"] if d not in WINDOWS7_DLLS], [])
                    self.assertIn("msvcrt.dll", headers["dlls"])
                    # Its first act: DLLs from System32 only.
                    with open(exe, "rb") as f:
                        self.assertIn(b"SetDefaultDllDirectories", f.read())
                    self.assertEqual(headers["time stamp"], "Thu Jan  1 00:00:00 1970")

    @unittest.skipUnless(HAVE_WINDOWS_BUILDS and WINDRES, "a Windows build or windres is missing")
    def test_every_executable_carries_its_manifest(self):
        # Without one, Windows takes a 32-bit program named like an updater (KorvUpdate.exe,
        # or a package's stub) for an installer and asks for elevation, which a technician
        # on a standard account cannot give.
        for build, _, _, _ in WINDOWS_BUILDS:
            for exe in windows_executables(build):
                with self.subTest(exe=exe):
                    manifests = {k: v for k, v in resources_of(exe, self.tmp).items() if k[0] == RT_MANIFEST}
                    self.assertEqual(list(manifests), [(RT_MANIFEST, 1)])
                    facts = manifest_facts(manifests[(RT_MANIFEST, 1)])
                    self.assertEqual(facts["root"], "{urn:schemas-microsoft-com:asm.v1}assembly")
                    self.assertEqual(facts["levels"], [{"level": "asInvoker", "uiAccess": "false"}])
                    self.assertEqual(facts["supported"], SUPPORTED_OS)
                    # Visual styles for the dialog alone; the others show no window.
                    utility = os.path.basename(exe) == "KorvUpdate.exe"
                    self.assertEqual(facts["dependencies"], ["Microsoft.Windows.Common-Controls"] if utility else [])
                    # Left to the system: the logo is a bitmap of fixed pixels.
                    self.assertEqual(facts["dpi"], [])

    @unittest.skipUnless(HAVE_WINDOWS_BUILDS, "a Windows build is missing")
    def test_both_builds_compile_against_the_windows_7_headers(self):
        # Settings of the build as configured: flags given by hand replace the toolchain's.
        for build, _, _, _ in WINDOWS_BUILDS:
            with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
                cache = f.read()
            for language in ("C", "CXX", "RC"):
                flags = re.search(r"^CMAKE_%s_FLAGS:\w+=(.*)$" % language, cache, re.M).group(1).split()
                with self.subTest(build=build, language=language):
                    self.assertIn("-D_WIN32_WINNT=0x0601", flags)
                    self.assertIn("-DWINVER=0x0601", flags)


def make_signing_certificates(folder):
    """A certificate authority and a code-signing certificate it issued, made now with
    openssl: the CA's certificate, the chain (PEM), its key and the same as PKCS#12."""
    paths = {name: os.path.join(folder, name) for name in
             ["ca.pem", "ca.key", "signer.csr", "signer.key", "signer.pem", "chain.pem", "signer.p12", "ext.cnf"]}

    def openssl(*argv):
        result = run(["openssl"] + list(argv))
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode(errors="replace"))

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", paths["ca.key"], "-out", paths["ca.pem"],
            "-days", "2", "-subj", "/CN=KorvUpdate test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", paths["signer.key"], "-out", paths["signer.csr"],
            "-subj", "/CN=KorvUpdate test publisher")
    with open(paths["ext.cnf"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", paths["signer.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
            "-CAcreateserial", "-days", "2", "-out", paths["signer.pem"], "-extfile", paths["ext.cnf"])
    with open(paths["chain.pem"], "wb") as f:
        f.write(read(paths["signer.pem"]) + read(paths["ca.pem"]))
    openssl("pkcs12", "-export", "-in", paths["chain.pem"], "-inkey", paths["signer.key"], "-out", paths["signer.p12"],
            "-passout", "pass:korv-test")
    return paths


@unittest.skipUnless(HAVE_WINDOWS_BUILDS, "a Windows build is missing")
class WindowsRelease(Ship):
    def release(self, builds=(WIN_BUILD, WIN32_BUILD), cwd=None, **settings):
        """Runs scripts/release-win on the builds as they are; returns its result and dist/."""
        dist = os.path.join(self.tmp, "dist")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KORV_SIGN_", "KORV_TRUSTED_KEYS"))}
        # Signing goes through this build's korvpack.
        env.update(settings, KORV_DIST_DIR=dist, KORV_WIN_BUILD_DIR=builds[0], KORV_WIN32_BUILD_DIR=builds[1],
                   KORV_BUILD_DIR=BUILD)
        return run([os.path.join(SOURCE, "scripts", "release-win"), "--no-build"], env=env, cwd=cwd), dist

    def expected_programs(self):
        """Each program's place in the release folder, and the file it comes from: the
        utility at the top (x86/ for the 32-bit one), any other program in a folder of its
        own, so that the utility never takes it for the package."""
        places = {}
        for build, _, _, sub in WINDOWS_BUILDS:
            for exe in shipped_executables(build):
                base = os.path.basename(exe)
                places[("" if base == "KorvUpdate.exe" else base[:-4] + "/") + sub + base] = exe
        return places

    def test_folder_holds_both_builds_the_guide_and_checksums_and_its_zip(self):
        result, dist = self.release()
        self.assertEqual(result.returncode, 0, result.stderr)
        # Unsigned, and one line says so; a line for each program says it trusts no key.
        lines = result.stderr.decode().splitlines()
        self.assertRegex(lines[0], r"^release-win: [^\n]*unsigned")
        self.assertEqual(sorted(lines[1:]), sorted("release-win: %s trusts no key: it takes unsigned packages" % p
                                                   for p in self.expected_programs()))
        folder = result.stdout.decode().strip()
        name = os.path.basename(folder)
        self.assertRegex(name, r"^KorvUpdate-\d+(\.\d+){3}-win$")
        self.assertEqual(os.path.dirname(folder), dist)
        self.assertEqual(sorted(os.listdir(dist)), [name, name + ".zip"])

        programs = self.expected_programs()
        self.assertIn("KorvUpdate.exe", programs)
        self.assertIn("x86/KorvUpdate.exe", programs)
        if "korvcheck" in SHIPPED:
            self.assertIn("korvcheck/korvcheck.exe", programs)
            self.assertIn("korvcheck/x86/korvcheck.exe", programs)
        self.assertEqual(tree(folder), sorted(list(programs) + ["KorvUpdate-guide-ko.html", "KorvUpdate-guide-ko.txt", "SHA256SUMS"]))
        for shipped, built in programs.items():
            self.assertEqual(read(os.path.join(folder, shipped)), read(built), shipped)
        # Beside each KorvUpdate.exe, nothing the utility could take for the package.
        for shipped in ("KorvUpdate.exe", "x86/KorvUpdate.exe"):
            beside = os.path.dirname(os.path.join(folder, shipped))
            self.assertEqual([n for n in os.listdir(beside) if n.lower().endswith(".exe")], ["KorvUpdate.exe"])

        # The checksums name every other file, as sha256sum checks them.
        check = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        listed = sorted(line.split("  ", 1)[1] for line in read(os.path.join(folder, "SHA256SUMS")).decode().splitlines())
        self.assertEqual(listed, [p for p in tree(folder) if p != "SHA256SUMS"])

        # The zip holds the same folder, byte for byte.
        unzipped = os.path.join(self.tmp, "unzipped")
        result = run(["unzip", "-q", os.path.join(dist, name + ".zip"), "-d", unzipped])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(unzipped), [name])
        self.assertEqual(tree(os.path.join(unzipped, name)), tree(folder))
        for path in tree(folder):
            self.assertEqual(read(os.path.join(unzipped, name, path)), read(os.path.join(folder, path)), path)

        guide = read(os.path.join(folder, "KorvUpdate-guide-ko.txt"))
        # Its checksum commands name every program, as the folder holds it.
        for shipped in programs:
            command = "certutil -hashfile %s SHA256" % shipped.replace("/", "\\")
            self.assertTrue(command.encode() in guide, command)
        self.assertTrue(guide.startswith(b"\xef\xbb\xbf"))
        self.assertNotRegex(guide, rb"[^\r]\n")
        text = guide[3:].decode("utf-8")
        texts = guide_texts()
        self.assertGreater(len(texts), 20)
        needed = texts + ["192.168.1.2", "255.255.255.0", "192.168.1.1", "LAN", "NICE.exe", "SMARTRO.exe",
                          "x86", "32비트 운영 체제", "SHA256SUMS", "certutil -hashfile"]
        self.assertEqual([line for line in needed if line not in text], [])
        self.assertEqual([n for n in range(1, 13) if not re.search(r"메시지 %d(?!\d)" % n, text)], [])

    @unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"), "osslsigncode is not installed")
    def test_signs_every_executable_so_that_a_changed_byte_shows(self):
        certs = make_signing_certificates(self.tmp)
        ways = {
            "PEM": {"KORV_SIGN_CERT": certs["chain.pem"], "KORV_SIGN_KEY": certs["signer.key"]},
            "PKCS#12": {"KORV_SIGN_PKCS12": certs["signer.p12"], "KORV_SIGN_PASSWORD": "korv-test"},
        }
        for way, settings in ways.items():
            with self.subTest(way=way):
                result, _ = self.release(KORV_SIGN_CAFILE=certs["ca.pem"], **settings)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line for line in result.stderr.decode().splitlines() if " trusts " not in line], [])
                folder = result.stdout.decode().strip()
                programs = self.expected_programs()
                for shipped in programs:
                    exe = os.path.join(folder, shipped)
                    verify = run(["osslsigncode", "verify", "-CAfile", certs["ca.pem"], "-in", exe])
                    self.assertEqual(verify.returncode, 0, verify.stdout.decode(errors="replace")[-1500:])
                    self.assertIn(b"KorvUpdate test publisher", verify.stdout)
                check = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # One byte changed in the code, after signing, and the signature no longer holds.
        changed = bytearray(read(os.path.join(folder, "x86", "KorvUpdate.exe")))
        changed[len(changed) // 3] ^= 0x01
        with open(os.path.join(self.tmp, "changed.exe"), "wb") as f:
            f.write(changed)
        verify = run(["osslsigncode", "verify", "-CAfile", certs["ca.pem"], "-in", os.path.join(self.tmp, "changed.exe")])
        self.assertNotEqual(verify.returncode, 0)

    @unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"), "osslsigncode is not installed")
    def test_refuses_a_certificate_it_cannot_use_and_makes_no_folder(self):
        certs = make_signing_certificates(self.tmp)
        cases = {
            "a key without its certificate": {"KORV_SIGN_KEY": certs["signer.key"]},
            "both ways at once": {"KORV_SIGN_CERT": certs["chain.pem"], "KORV_SIGN_KEY": certs["signer.key"],
                                  "KORV_SIGN_PKCS12": certs["signer.p12"]},
            "a wrong password": {"KORV_SIGN_PKCS12": certs["signer.p12"], "KORV_SIGN_PASSWORD": "wrong"},
            "a key that is not the certificate's": {"KORV_SIGN_CERT": certs["chain.pem"],
                                                    "KORV_SIGN_KEY": certs["ca.key"]},
            # Signed well, but by no authority the system trusts.
            "an untrusted authority": {"KORV_SIGN_CERT": certs["chain.pem"], "KORV_SIGN_KEY": certs["signer.key"]},
        }
        for case, settings in cases.items():
            with self.subTest(case=case):
                result, dist = self.release(**settings)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.decode(errors="replace"), r"^release-win: [^\n]+\n$")
                self.assertEqual(os.listdir(dist) if os.path.exists(dist) else [], [])


    @unittest.skipUnless(shutil.which("openssl"), "openssl is missing")
    def test_one_set_of_keys_for_every_program(self):
        # Build folders whose names hold a blank, each with the programs of the 64-bit build
        # and the keys' fingerprints of either the test twin (one key) or of the build (none).
        keyed, keyless = (os.path.join(WIN_BUILD, "trust", "TestKeys.txt"), os.path.join(WIN_BUILD, "TrustedKeys.txt"))
        if not os.path.exists(keyed):
            self.skipTest("the Windows build has no test twin")
        public = os.path.join(WIN_BUILD, "trust", "test-key.pub.pem")
        der = run(["openssl", "pkey", "-pubin", "-in", public, "-outform", "DER"]).stdout
        fingerprint = "SHA256:" + hashlib.sha256(der).hexdigest()
        other = os.path.join(self.tmp, "other.pub.pem")
        key = run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"]).stdout
        with open(other, "wb") as f:
            f.write(subprocess.run(["openssl", "pkey", "-pubout"], input=key, capture_output=True).stdout)

        def build(name, keys):
            folder = os.path.join(self.tmp, name)
            os.makedirs(folder)
            shutil.copy(keys, os.path.join(folder, "TrustedKeys.txt"))
            shutil.copy(os.path.join(WIN_BUILD, "shipped-programs.txt"), folder)
            return folder

        both = (build("build win", keyed), build("build win32", keyed))
        mixed = (both[0], build("other build", keyless))
        shutil.copy(public, os.path.join(self.tmp, "van key.pub.pem"))
        cases = {
            # What the builds hold, when nothing is asked.
            "one key, none asked": (both, {}, True),
            # A relative name is taken from the current folder.
            "the key asked": (both, {"KORV_TRUSTED_KEYS": "van key.pub.pem"}, True),
            "another key asked": (both, {"KORV_TRUSTED_KEYS": other}, False),
            "no key asked": (both, {"KORV_TRUSTED_KEYS": ""}, False),
            "one with a key, one without": (mixed, {}, False),
            "not a key": (both, {"KORV_TRUSTED_KEYS": keyed}, False),
        }
        for case, (builds, settings, made) in cases.items():
            with self.subTest(case=case):
                shutil.rmtree(os.path.join(self.tmp, "dist"), ignore_errors=True)
                result, dist = self.release(builds, cwd=self.tmp, **settings)
                lines = result.stderr.decode(errors="replace").splitlines()
                if made:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    trusts = sorted(line for line in lines if " trusts " in line)
                    self.assertEqual(trusts, sorted("release-win: %s trusts %s" % (p, fingerprint)
                                                    for p in self.expected_programs()))
                    # A release that takes signed packages only is never taken for one that
                    # takes any: it has a name of its own.
                    made_names = sorted(n for n in os.listdir(dist) if not n.startswith("."))
                    self.assertEqual(len(made_names), 2, made_names)
                    self.assertRegex(made_names[0], r"^KorvUpdate-\d+(\.\d+){3}-win-signed-packages$")
                    self.assertEqual(made_names[1], made_names[0] + ".zip")
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(len(lines), 1 if "not a key" in case else 2, lines)  # and "unsigned"
                    self.assertRegex(lines[-1], r"^release-win: .*(KORV_TRUSTED_KEYS|different keys)")
                    self.assertEqual(os.listdir(dist) if os.path.exists(dist) else [], [])


@unittest.skipUnless(HAVE_WINDOWS_BUILDS, "a Windows build is missing")
class Reproducible(Ship):
    def test_two_folders_give_the_same_windows_executables(self):
        # The suite's own builds as they are (other tests run their programs meanwhile, so
        # this one never builds in them) against builds of a copy of the source in another
        # folder: no path, date or order may reach the bytes.
        source = os.path.join(self.tmp, "elsewhere", "source")
        shutil.copytree(SOURCE, source, symlinks=True, ignore=lambda folder, names: [
            n for n in names if folder == SOURCE and (n.startswith("build") or n in ("dist", ".git"))])
        for build, arch, _, _ in WINDOWS_BUILDS:
            with self.subTest(arch=arch):
                other = os.path.join(self.tmp, "elsewhere", "build-" + arch)
                result = run(["cmake", "-S", source, "-B", other, "-DCMAKE_BUILD_TYPE=Release",
                              "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-w64-%s.cmake" % arch)],
                             env=dict(os.environ, KORV_NO_CCACHE="1"))  # compiled afresh, not from the cache
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                # Only what is compared: the test-only programs add nothing here.
                targets = [os.path.splitext(os.path.basename(exe))[0] for exe in windows_executables(build)]
                result = subprocess.run(["cmake", "--build", other, "-j2", "--target"] + targets,
                                        capture_output=True, timeout=800)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-2000:])
                for exe in windows_executables(build):
                    relative = os.path.relpath(exe, build)
                    mine, theirs = read(exe), read(os.path.join(other, relative))
                    first = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b), None)
                    self.assertTrue(mine == theirs, "%s differs (sizes %d and %d, first at byte %s; is %s built"
                                    " from this source?)" % (relative, len(mine), len(theirs), first, build))


if __name__ == "__main__":
    unittest.main()
