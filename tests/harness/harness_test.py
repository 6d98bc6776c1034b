#!/usr/bin/python3
"""The harness's own waits, where a wrong order of looks fails a run now and then."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import Failure, Terminal  # noqa: E402


class UntilTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="korv-harness-")
        self.rc = os.path.join(self.work.name, "rc")
        self.term = Terminal(self.work.name, "harness-test", self.rc)

    def tearDown(self):
        self.work.cleanup()

    def end(self):
        with open(self.rc, "w") as f:
            f.write("0\n")

    def test_what_comes_with_the_end(self):
        """The end comes between a look that finds nothing and the next one: what came with
        it is returned, and a wait for what never came fails, each on the look that follows."""
        for name, came in (("came with the end", True), ("never came", False)):
            with self.subTest(name):
                if os.path.exists(self.rc):
                    os.remove(self.rc)
                looks = []

                def condition():
                    looks.append(time.monotonic())
                    if len(looks) == 1:
                        self.end()  # ends just after this look found nothing
                        return False
                    return came

                deadline = time.monotonic() + 5
                if came:
                    self.assertTrue(self.term.until("it", condition, deadline))
                else:
                    with self.assertRaisesRegex(Failure, "ended while the driver was waiting for it"):
                        self.term.until("it", condition, deadline)
                self.assertEqual(len(looks), 2)

    def test_deadline(self):
        with self.assertRaisesRegex(Failure, "timed out waiting for it"):
            self.term.until("it", lambda: False, time.monotonic() + 0.05)


if __name__ == "__main__":
    unittest.main()
