#!/usr/bin/python3
"""Runs a command as a terminal's foreground job, as a shell runs one: a new session whose
controlling terminal is a pseudo-terminal, with SIGINT and SIGQUIT at their default action
(a non-interactive shell ignores them in a background job). What the command writes is
copied into OUTFILE. Each byte written to the FIFO CTRL_C is one Ctrl+C typed at the
terminal: the terminal sends SIGINT to the whole foreground process group. Exits as the
command did (128+N when signal N ended it).

Usage: terminal.py OUTFILE PIDFILE CTRL_C -- COMMAND [ARG...]
"""
import os
import pty
import select
import signal
import sys
import termios


def main():
    outfile, pidfile, ctrl_c, sep, *cmd = sys.argv[1:]
    if sep != "--" or not cmd:
        sys.exit(__doc__)
    # Read-write, so it never reports an end while no writer has it open.
    requests = os.open(ctrl_c, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    pid, master = pty.fork()
    if pid == 0:
        for sig in (signal.SIGINT, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    interrupt = termios.tcgetattr(master)[6][termios.VINTR]
    with open(pidfile + ".new", "w") as f:
        f.write(f"{pid}\n")
    os.rename(pidfile + ".new", pidfile)
    with open(outfile, "wb") as out:
        while True:
            ready, _, _ = select.select([master, requests], [], [])
            if requests in ready:
                for _ in os.read(requests, 64):
                    os.write(master, interrupt)
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # a pty reports EIO once the other side is closed
                    break
                if not data:
                    break
                out.write(data)
                out.flush()
    _, status = os.waitpid(pid, 0)
    sys.exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
