#!/usr/bin/python3
"""Runs a command whose standard output is a pseudo-terminal or a socket, copying what it
writes into a file. Exits as the command did (128+N when signal N ended it).

Usage: stdout_kind.py pty|socket OUTFILE PIDFILE -- COMMAND [ARG...]
"""
import os
import pty
import socket
import subprocess
import sys


def main():
    kind, outfile, pidfile, sep, *cmd = sys.argv[1:]
    if sep != "--" or not cmd:
        sys.exit(__doc__)
    if kind == "pty":
        ours, theirs = pty.openpty()
    elif kind == "socket":
        a, b = socket.socketpair()
        ours, theirs = a.detach(), b.detach()
    else:
        sys.exit(f"unknown kind {kind}")
    child = subprocess.Popen(cmd, stdout=theirs)
    os.close(theirs)
    with open(pidfile + ".new", "w") as f:
        f.write(f"{child.pid}\n")
    os.rename(pidfile + ".new", pidfile)
    with open(outfile, "wb") as out:
        while True:
            try:
                data = os.read(ours, 65536)
            except OSError:  # a pty reports EIO once the other side is closed
                break
            if not data:
                break
            out.write(data)
            out.flush()
    rc = child.wait()
    sys.exit(128 - rc if rc < 0 else rc)


if __name__ == "__main__":
    main()
