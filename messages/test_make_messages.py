#!/usr/bin/python3
"""The catalogue's generator: what it refuses, and the bytes its C++ holds once compiled.

    CXX=c++ test_make_messages.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GENERATOR = os.path.join(HERE, "make_messages.py")
CXX = os.environ.get("CXX", "c++")
with open(os.path.join(HERE, "catalogue.toml"), encoding="utf-8") as f:
    REAL = f.read()

# Texts the C++ and resource spellings must carry through: a hex digit after a Korean
# letter (which a \x escape would swallow), quotes, a backslash, line breaks.
TRICKY = '"서버A1 명b \\"q\\" back\\\\slash\\n끝\\n"'
PROBE = r"""
#include <cstdio>
#include "Messages.h"
#include "MessagesUtf8.h"
static void Show(const char* name, const std::string& bytes) {
    std::printf("%s", name);
    for (unsigned char c : bytes) std::printf(" %02X", c);
    std::printf("\n");
}
int main() {
    for (int id = 0; id <= KORV_MESSAGE_COUNT + 1; ++id) Show(std::to_string(id).c_str(), korv::LoadMessage(id));
    for (const auto& t : korv::catalogue::kTexts) Show(t.name, t.bytes);
}
"""


def generate(folder, text):
    path = os.path.join(folder, "catalogue.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return subprocess.run([sys.executable, GENERATOR, os.path.join(folder, "out"), path],
                          capture_output=True, text=True, timeout=60)


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korv-messages-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])

    def test_refuses_a_catalogue_it_cannot_write_whole(self):
        cases = [
            ('[[literal]]\nname = "Smile"\ntext = "웃음 \U0001F600"\n', "cannot be written in code page 949"),
            ('[[message]]\nid = 14\nname = "IDS_LATE"\ntext = "늦음"\n', "its id must be 13"),
            ('[[text]]\nname = "Nowhere"\nmessage = 99\n', "`message` names a message"),
            ('[[literal]]\nname = "OkLabel"\ntext = "확인"\n', "OkLabel: named twice"),
            ('[[literal]]\nname = "Typo"\ntxt = "오타"\n', "unknown key txt"),
            ('[[literal]]\nname = "Empty"\ntext = ""\n', "non-empty string"),
        ]
        for n, (extra, reason) in enumerate(cases):
            with self.subTest(reason=reason):
                folder = os.path.join(self.tmp, str(n))
                os.mkdir(folder)
                result = generate(folder, REAL + "\n" + extra)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "out")))

    def test_compiled_texts_are_the_code_page_949_bytes(self):
        extra = ('[[message]]\nid = 13\nname = "IDS_TRICKY"\ntext = %s\n'
                 '[[literal]]\nname = "Tricky"\ntext = %s\n' % (TRICKY, TRICKY))
        result = generate(self.tmp, REAL + "\n" + extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        sys.path.insert(0, HERE)
        import catalogue
        cat = catalogue.load(os.path.join(self.tmp, "catalogue.toml"))
        out = os.path.join(self.tmp, "out")
        with open(os.path.join(self.tmp, "probe.cpp"), "w") as f:
            f.write(PROBE)
        program = os.path.join(self.tmp, "probe")
        compiled = subprocess.run([CXX, "-std=c++17", "-Wall", "-Werror", "-I", out, "-I", os.path.join(SOURCE, "engine"),
                                   "-I", os.path.join(SOURCE, "res"), os.path.join(self.tmp, "probe.cpp"),
                                   os.path.join(out, "Messages.cpp"), "-o", program],
                                  capture_output=True, text=True, timeout=300)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        shown = subprocess.run([program], capture_output=True, text=True, timeout=60, check=True).stdout

        def line(name, text):
            return " ".join([name] + ["%02X" % b for b in text.encode("cp949")])

        expected = [line("0", "")] + [line(str(id), text) for id, _, text in cat.messages] + [line("14", "")]
        expected += [line(name, text) for name, text, _ in cat.texts + cat.literals]
        self.assertEqual(shown.splitlines(), expected)
        self.assertIn(line("Tricky", "서버A1 명b \"q\" back\\slash\n끝\n"), expected)
        with open(os.path.join(out, "Messages.rc"), encoding="utf-8") as f:
            self.assertIn('IDS_TRICKY "서버A1 명b ""q"" back\\\\slash\\n끝\\n"', f.read())


if __name__ == "__main__":
    unittest.main()
