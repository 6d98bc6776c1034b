#!/usr/bin/env python3
"""What ships: the installed tree, the Debian package, the manual pages and the Windows
release folder.

Run one group: ship_test.py -v Install (the paths come from the environment that CTest
sets: KORV_SOURCE_DIR, KORV_BINARY_DIR, KORV_WIN_BUILD_DIR, KORV_LINUX_STUB).
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KORV_SOURCE_DIR"]
BUILD = os.environ["KORV_BINARY_DIR"]
WIN_BUILD = os.environ.get("KORV_WIN_BUILD_DIR", "")
LINUX_STUB = os.environ["KORV_LINUX_STUB"]
WINDOWS_STUB = os.path.join(WIN_BUILD, "tools", "korvstub.exe")

STUB_DIR = "usr/lib/korvupdate"
MAN_PAGES = ["usr/share/man/man1/KorvUpdate.1.gz", "usr/share/man/man1/korvcheck.1.gz",
             "usr/share/man/man1/korvpack.1.gz"]
PROGRAMS = ["usr/bin/KorvUpdate", "usr/bin/korvcheck", "usr/bin/korvpack"]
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
        expected = PROGRAMS + [STUB_DIR + "/korvstub"] + MAN_PAGES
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

    def test_build_tree_korvpack_still_finds_the_build_stub(self):
        package = os.path.join(self.tmp, "NICE.exe")
        result = run([os.path.join(BUILD, "tools", "korvpack"), "-o", package, "--unchecked",
                      self.write_folder()])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(read(package)[:os.path.getsize(LINUX_STUB)], read(LINUX_STUB))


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


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"), "dpkg-dev is not installed")
class DebianPackage(Ship):
    def test_package_holds_the_programs_pages_and_dependencies(self):
        out = os.path.join(self.tmp, "cpack")
        result = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                     cwd=BUILD)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-2000:])
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = debs[0]

        contents = run(["dpkg-deb", "-c", deb]).stdout.decode()
        for path in PROGRAMS + [STUB_DIR + "/korvstub"] + MAN_PAGES:
            self.assertRegex(contents, r" \./" + re.escape(path) + r"\n", path)

        fields = {}
        for field in ["Package", "Maintainer", "Depends"]:
            fields[field] = run(["dpkg-deb", "-f", deb, field]).stdout.decode().strip()
        self.assertEqual(fields["Package"], "korvupdate")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for library in [r"libcurl\d", r"libncursesw\d", r"zlib1g", r"libmspack\d", r"libssl\d"]:
            self.assertTrue(any(re.fullmatch(library, d) for d in depends), (library, depends))

        # The stripped programs of the package still run.
        unpacked = os.path.join(self.tmp, "unpacked")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        result = run([os.path.join(unpacked, "usr/bin/korvpack"), "--help"])
        self.assertEqual((result.returncode, result.stdout[:15]), (0, b"usage: korvpack"))
        result = run([os.path.join(unpacked, "usr/bin/korvcheck"), "--help"])
        self.assertEqual((result.returncode, result.stdout[:16]), (0, b"usage: korvcheck"))
        result = run([os.path.join(unpacked, "usr/bin/KorvUpdate")])  # without a terminal: one line, status 1
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rb"^KorvUpdate: .+\n$")


def guide_texts():
    """Every text the utility shows, line by line (UTF-8), from the catalogue's comments."""
    with open(os.path.join(SOURCE, "engine", "Messages.cpp"), encoding="utf-8") as f:
        quoted = re.findall(r'^\s*//(?: \d+)? "(.*)"\s*$', f.read(), re.MULTILINE)
    lines = [line.strip() for text in quoted for line in text.split("\\n")]
    # The two login-error words are compared, never shown.
    return [line for line in lines if len(line) > 2]


@unittest.skipUnless(os.path.exists(os.path.join(WIN_BUILD, "KorvUpdate.exe")), "the Windows build is missing")
class WindowsRelease(Ship):
    def test_release_folder_holds_the_utility_and_the_guide(self):
        dist = os.path.join(self.tmp, "dist")
        result = run([os.path.join(SOURCE, "scripts", "release-win"), "--no-build"],
                     env=dict(os.environ, KORV_DIST_DIR=dist, KORV_WIN_BUILD_DIR=WIN_BUILD))
        self.assertEqual(result.returncode, 0, result.stderr)
        folder = result.stdout.decode().strip()
        self.assertRegex(os.path.basename(folder), r"^KorvUpdate-\d+(\.\d+){3}-win64$")
        self.assertEqual(os.path.dirname(folder), dist)
        self.assertEqual(sorted(os.listdir(dist)), [os.path.basename(folder)])
        self.assertEqual(sorted(os.listdir(folder)), ["KorvUpdate-guide-ko.txt", "KorvUpdate.exe", "korvcheck.exe"])
        for exe in ["KorvUpdate.exe", "korvcheck.exe"]:
            self.assertEqual(read(os.path.join(folder, exe)), read(os.path.join(WIN_BUILD, exe)))

        guide = read(os.path.join(folder, "KorvUpdate-guide-ko.txt"))
        self.assertTrue(guide.startswith(b"\xef\xbb\xbf"))
        self.assertNotRegex(guide, rb"[^\r]\n")
        text = guide[3:].decode("utf-8")
        texts = guide_texts()
        self.assertGreater(len(texts), 20)
        needed = texts + ["192.168.1.2", "255.255.255.0", "192.168.1.1", "LAN", "NICE.exe", "SMARTRO.exe"]
        self.assertEqual([line for line in needed if line not in text], [])
        self.assertEqual([n for n in range(1, 13) if not re.search(r"메시지 %d(?!\d)" % n, text)], [])


if __name__ == "__main__":
    unittest.main()
