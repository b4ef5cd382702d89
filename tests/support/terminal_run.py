#!/usr/bin/python3
"""Runs a command with its standard error on a pseudo-terminal, as a person
at a terminal would see it, and keeps every byte it wrote there.

    terminal_run.py OUT -- COMMAND [ARG...]

Standard input is /dev/null and standard output goes to OUT.stdout; the
bytes written to the terminal go to OUT. Exits with the command's status.
"""
import os
import pty
import subprocess
import sys


def main(out, command):
    controller, terminal = pty.openpty()
    with open(out + ".stdout", "wb") as stdout:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=terminal)
    os.close(terminal)
    seen = bytearray()
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # EIO: the last holder of the terminal is gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    with open(out, "wb") as f:
        f.write(seen)
    return child.wait()


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 3 or args[1] != "--":
        sys.exit(__doc__)
    sys.exit(main(args[0], args[2:]))
