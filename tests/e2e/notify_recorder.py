#!/usr/bin/python3
"""A stand-in for the service manager's notification socket: binds a datagram socket at
SOCKET and appends one line per message received to OUT, as four tab-separated fields:
the arrival time (monotonic seconds), how many lines LOG held then, LOG's last line, and the
message with its line feeds shown as "|". Prints "BOUND" once the socket is bound; runs until
killed.

Usage: notify_recorder.py SOCKET OUT LOG
"""
import os
import socket
import sys
import time


def log_state(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        lines = []
    return len(lines), (lines[-1] if lines else "")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, out, log = sys.argv[1:]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(path):
        os.unlink(path)
    sock.bind(path)
    print("BOUND", flush=True)
    with open(out, "a") as f:
        while True:
            message = sock.recv(65536)
            at = time.monotonic()
            count, last = log_state(log)
            text = message.decode("utf-8", "replace").replace("\n", "|")
            f.write(f"{at:.3f}\t{count}\t{last}\t{text}\n")
            f.flush()


if __name__ == "__main__":
    sys.exit(main())
