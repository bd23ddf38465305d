#!/usr/bin/python3
"""Samples Dirty and Dirty + Writeback of /proc/meminfo every 5 ms until SIGINT, then writes
to OUT one line: the median of the samples of the first 0.25 s (before the check starts) and
the peak of all, for each, in KiB.

    dirty_sampler.py OUT
"""

import signal
import statistics
import sys
import time

stop = False


def on_interrupt(*_):
    global stop
    stop = True


def sample():
    dirty = writeback = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Dirty:"):
                dirty = int(line.split()[1])
            elif line.startswith("Writeback:"):
                writeback = int(line.split()[1])
    return dirty, dirty + writeback


def main():
    signal.signal(signal.SIGINT, on_interrupt)
    start = time.monotonic()
    before, samples = [], []
    while not stop:
        d = sample()
        samples.append(d)
        if time.monotonic() - start < 0.25:
            before.append(d)
        time.sleep(0.005)
    samples.append(sample())
    if not before:
        before = samples[:1]
    with open(sys.argv[1], "w") as out:
        out.write(f"{statistics.median(b[0] for b in before):.0f} {max(s[0] for s in samples)} "
                  f"{statistics.median(b[1] for b in before):.0f} {max(s[1] for s in samples)}\n")


if __name__ == "__main__":
    main()
