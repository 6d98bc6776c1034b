"""What every test driver of KorvUpdate needs: failures and waits, the simulated modem, the
packages, the trace, the boxes, and runs of the terminal dialog (tmux) and of the Windows
dialog (Wine, xdotool) that always clean up after themselves.

A driver puts the tests folder on its path and imports from here; its tables stay its own.
"""
from .core import (SKIPPED, Failure, Skip, builds_parser, check, check_boxes, flip_middle_byte, free_port, make_package,
                   outcome, read_trace, read_tree, skip_if, table_parser, wait_for, windows_path, write_files)
from .modem import Modem
from .terminal import Terminal, answer_boxes, shell_script

__all__ = ["SKIPPED", "Failure", "Skip", "builds_parser", "check", "check_boxes", "flip_middle_byte", "free_port", "make_package",
           "outcome", "read_trace", "read_tree", "skip_if", "table_parser", "wait_for", "windows_path",
           "write_files", "Modem", "Terminal", "answer_boxes", "shell_script"]
