#!/usr/bin/python3
"""Turns the measurements of bench/measure.sh into tables and a plot.

    report.py RESULTS_DIR DOCS_DIR
    report.py --comparison RESULTS_DIR DOCS_DIR
    report.py --pairs "CONTENDER ..."

Replaces the text between the two 'bench results' markers in DOCS_DIR/performance.md and
renders DOCS_DIR/performance.png with gnuplot. Fails when a measurement is missing. With
--comparison (a run of BENCH_CONTENDERS), replaces the text between the 'bench comparison'
markers instead, for the pairs of target_pairs() that ran. --pairs names those pairs among the
contenders given, and fails when there is none.
"""

import csv
import os
import statistics
import subprocess
import sys

BEGIN = "<!-- bench results: begin (written by bench/run.sh) -->"
END = "<!-- bench results: end -->"
COMPARISON_BEGIN = "<!-- bench comparison: begin (written by bench/run.sh with BENCH_CONTENDERS) -->"
COMPARISON_END = "<!-- bench comparison: end -->"
MIB = 1048576

# Targets, checked at the sizes where they are stated.
MAX_RATIO_BASELINE = 0.7
MAX_RATIO_CEILING = 1.1
TARGET_SIZES = (64, 512)
MAX_PEAK_MIB = 8.0
MAX_PEAK_GROWTH_MIB = 1.0
MAX_UNCHANGED_OVER_FLOOR = 1.25  # at the largest size
MAX_SIGNED_OVER_PASS = 1.1  # signed − changed, in BLAKE2b-512 passes over the build
KEYED_OVER_KEYLESS_BAND = 0.03  # unchanged check: within 1 ± this
MAX_UNCHANGED_OVER_CEILING = 0.75  # at 512 MiB
MAX_CPU_OVER_FETCH_HASH_ONCE = 0.95  # unchanged check, at TARGET_SIZES
MAX_CHANGED_OVER_BEFORE = 1.0  # against BENCH_BEFORE_BUILD's check, when it ran
MAX_PRIVATE_MIB = 3.0
MAX_UNCHANGED_OVER_NULL = 1.25  # unchanged check against curl -o /dev/null, at 512 MiB
MAX_UNCHANGED_OVER_FILE = 0.9  # unchanged check against curl -o FILE, at 512 MiB
MAX_UNCHANGED_WCHAR_MIB = 1.0  # bytes an up-to-date check passes to write()
MAX_DIRTY_MIB = 32.0  # the machine's Dirty above what it was, during a changed check


def read_tsv(path):
    if not os.path.exists(path):
        sys.exit(f"bench: {path} is missing")
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def replace_between(page, begin, end, block):
    with open(page) as f:
        text = f.read()
    if begin not in text or end not in text:
        sys.exit(f"bench: {page} lacks the markers {begin} and {end}")
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(page, "w") as f:
        f.write(head + begin + "\n" + block + "\n" + end + tail)


def spread(values):
    v = sorted(values)
    n = len(v)
    return (f"{statistics.median(v):.3f} ({v[n // 4]:.3f}–{v[(3 * n) // 4]:.3f}; "
            f"{v[0]:.3f}–{v[-1]:.3f})")


def target_pairs():
    """The pairs a BENCH_CONTENDERS run compares: (a, b, the field whose ratio is judged, the
    sizes it is judged at, whether a ratio meets the target, the target in words)."""
    earlier = (lambda v: v <= MAX_CHANGED_OVER_BEFORE, f"≤ {MAX_CHANGED_OVER_BEFORE}×")
    return [
        ("updater_changed", "before_changed", "seconds", TARGET_SIZES, *earlier),
        ("updater_signed", "before_signed", "seconds", TARGET_SIZES, *earlier),
        ("updater_unchanged_signed", "updater_unchanged", "seconds", TARGET_SIZES,
         lambda v: abs(v - 1) <= KEYED_OVER_KEYLESS_BAND, f"1 ± {KEYED_OVER_KEYLESS_BAND}"),
        ("updater_unchanged", "ceiling", "seconds", (512,),
         lambda v: v <= MAX_UNCHANGED_OVER_CEILING, f"≤ {MAX_UNCHANGED_OVER_CEILING}×"),
        ("updater_unchanged", "curl_null", "seconds", (512,),
         lambda v: v <= MAX_UNCHANGED_OVER_NULL, f"≤ {MAX_UNCHANGED_OVER_NULL}×"),
        ("updater_unchanged", "curl_file", "seconds", (512,),
         lambda v: v <= MAX_UNCHANGED_OVER_FILE, f"≤ {MAX_UNCHANGED_OVER_FILE}×"),
        # What writing the transfer to a file costs over throwing it away; no target.
        ("curl_file", "curl_null", "seconds", (), None, ""),
        ("updater_unchanged", "fetch_hash_once", "cpu_seconds", TARGET_SIZES,
         lambda v: v <= MAX_CPU_OVER_FETCH_HASH_ONCE, f"≤ {MAX_CPU_OVER_FETCH_HASH_ONCE}×"),
        ("updater_unchanged_signed", "fetch_hash_once", "cpu_seconds", TARGET_SIZES,
         lambda v: v <= MAX_CPU_OVER_FETCH_HASH_ONCE, f"≤ {MAX_CPU_OVER_FETCH_HASH_ONCE}×"),
        # The earlier build against itself: what chance alone makes of a ratio; no target.
        ("before_changed_again", "before_changed", "seconds", (), None, ""),
        ("before_signed_again", "before_signed", "seconds", (), None, ""),
    ]


def io_block(results):
    """The table of what each check writes and the verdicts on it, from io.tsv; ([], []) when
    the run measured none."""
    path = os.path.join(results, "io.tsv")
    if not os.path.exists(path):
        return [], []
    rows = read_tsv(path)
    env = {r["key"]: r["value"] for r in read_tsv(os.path.join(results, "env.tsv"))}
    out = ["### What a check writes",
           "",
           "Once per size and contender, after the timed rounds: from `/proc/PID/io` of a "
           "subshell that runs the command (its figures include its children's), the bytes "
           "passed to write() (`wchar`), the bytes dirtied in the page cache (`write_bytes`) "
           "and of those the ones dropped before they reached storage (`cancelled_write_bytes`; "
           "*to storage* is the difference). *Limited*: in a control group of at most 256 MiB "
           f"of memory ({env.get('memcg', '?')}), where the page cache is written back as it "
           "fills. *Dirty*: the machine's `Dirty` in `/proc/meminfo`, sampled every 5 ms, its "
           "median over the 0.25 s before the command and its peak during it, and the same for "
           "`Dirty` + `Writeback`; every earlier write is flushed (`sync`) first, but the "
           "machine's other writers show in it too.",
           "",
           "| artifact | where | contender | wchar, MiB | write_bytes, MiB | cancelled, MiB "
           "| to storage, MiB | Dirty before → peak, MiB | Dirty + Writeback before → peak, MiB "
           "| private memory after the check (RssAnon), MiB |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    verdict = []
    mib = lambda v: int(v) / MIB
    kib = lambda v: int(v) / 1024
    for r in rows:
        anon = "–" if r["rss_anon_kib"] == "-" else f"{kib(r['rss_anon_kib']):.2f}"
        out.append(f"| {r['size_mib']} MiB | {r['where']} | {r['contender']} | "
                   f"{mib(r['wchar']):.3f} | {mib(r['write_bytes']):.3f} | "
                   f"{mib(r['cancelled_write_bytes']):.3f} | "
                   f"{mib(int(r['write_bytes']) - int(r['cancelled_write_bytes'])):.3f} | "
                   f"{kib(r['dirty_before_kib']):.1f} → {kib(r['dirty_peak_kib']):.1f} | "
                   f"{kib(r['unwritten_before_kib']):.1f} → {kib(r['unwritten_peak_kib']):.1f} | "
                   f"{anon} |")
        if int(r["size_mib"]) != 512:
            continue
        if r["contender"] == "updater_unchanged":
            w = mib(r["wchar"])
            verdict.append(f"- {'met' if w <= MAX_UNCHANGED_WCHAR_MIB else '**missed**'}: "
                           f"{r['where']}, 512 MiB, up to date: wchar {w:.3f} MiB (target ≤ "
                           f"{MAX_UNCHANGED_WCHAR_MIB:.0f} MiB)")
            if r["where"] == "limited":
                b = int(r["write_bytes"])
                verdict.append(f"- {'met' if b == 0 else '**missed**'}: limited, 512 MiB, up to "
                               f"date: write_bytes {b} bytes, of which {r['cancelled_write_bytes']}"
                               " cancelled (target 0)")
        if r["contender"] == "updater_changed" and r["where"] == "free":
            d = kib(r["dirty_peak_kib"]) - kib(r["dirty_before_kib"])
            verdict.append(f"- {'met' if d <= MAX_DIRTY_MIB else '**missed**'}: 512 MiB, changed: "
                           f"peak Dirty {d:.1f} MiB above what it was before (target ≤ "
                           f"{MAX_DIRTY_MIB:.0f} MiB)")
    out.append("")
    return out, verdict


def pairs_among(contenders):
    return [p for p in target_pairs() if p[0] in contenders and p[1] in contenders]


def comparison(results, docs):
    times = read_tsv(os.path.join(results, "times.tsv"))
    env = {r["key"]: r["value"] for r in read_tsv(os.path.join(results, "env.tsv"))}
    rows = {}
    for r in times:
        rows[(int(r["size_mib"]), r["contender"], int(r["round"]))] = r
    sizes = sorted({k[0] for k in rows})
    pairs = pairs_among({k[1] for k in rows})
    if not pairs:
        sys.exit("bench: the run held no pair to compare")
    reps = len({k[2] for k in rows})
    out = [f"Measured {env['date']} on **{env['cpu']}** ({env['cores']} cores), {reps} rounds; "
           f"load average (1, 5, 15 min) at the start {env['load_start']}, after the timed runs "
           f"{env['load_after_timing']}. Each figure is the median over the rounds of the ratio "
           "within a round, with the middle half of the rounds and the lowest and highest in "
           "brackets. *Time*: the whole command; *check*: the `checkAndUpdate` call alone (where "
           "both have one); *CPU*: user and system time of the whole command.",
           "",
           "| artifact | ratio | time | check | CPU |",
           "|---|---|---|---|---|"]
    verdict = []
    medians = {}
    for s in sizes:
        for a, b, *_ in pairs:
            rounds = sorted(k[2] for k in rows if k[0] == s and k[1] == a and (s, b, k[2]) in rows)
            cells = []
            for field in ("seconds", "check_seconds", "cpu_seconds"):
                if rows[(s, b, rounds[0])][field] == "-" or rows[(s, a, rounds[0])][field] == "-":
                    cells.append("–")
                    continue
                ratios = [float(rows[(s, a, r)][field]) / float(rows[(s, b, r)][field])
                          for r in rounds]
                cells.append(spread(ratios))
                medians[(s, a, b, field)] = statistics.median(ratios)
            out.append(f"| {s} MiB | {a} / {b} | {' | '.join(cells)} |")
    for s in sizes:
        for a, b, field, at, meets, target in pairs:
            if s not in at:
                continue
            v = medians[(s, a, b, field)]
            again = medians.get((s, b + "_again", b, field))
            chance = "" if again is None else f"; the earlier build against itself: {again:.3f}×"
            what = "CPU" if field == "cpu_seconds" else "time"
            verdict.append(f"- {'met' if meets(v) else '**missed**'}: {s} MiB, {what} of {a} / "
                           f"{b}: {v:.3f}× (target {target}){chance}")
    io_lines, io_verdict = io_block(results)
    out.append("")
    out.extend(io_lines)
    out.extend(verdict)
    out.extend(io_verdict)
    block = "\n".join(out)
    replace_between(os.path.join(docs, "performance.md"), COMPARISON_BEGIN, COMPARISON_END, block)
    print(block)


def main():
    if sys.argv[1] == "--comparison":
        return comparison(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--pairs":
        # Asked before the timing, so that a run with nothing to compare is not made at all.
        pairs = pairs_among(set(sys.argv[2].split()))
        if not pairs:
            sys.exit("bench: BENCH_CONTENDERS holds no pair to compare; the pairs are: " +
                     ", ".join(f"{a} / {b}" for a, b, *_ in target_pairs()))
        for a, b, *_ in pairs:
            print(f"{a} / {b}")
        return None
    results, docs = sys.argv[1], sys.argv[2]
    times = read_tsv(os.path.join(results, "times.tsv"))
    real = read_tsv(os.path.join(results, "real.tsv"))
    tool = {int(r["size_mib"]): int(r["curl_maxrss_kib"]) for r in read_tsv(os.path.join(results, "tool.tsv"))}
    mem = {(int(r["size_mib"]), r["variant"]): r for r in read_tsv(os.path.join(results, "mem.tsv"))}
    env = {r["key"]: r["value"] for r in read_tsv(os.path.join(results, "env.tsv"))}
    speed = {r["key"]: r["value"] for r in read_tsv(os.path.join(results, "speed.tsv"))}

    sizes = sorted({int(r["size_mib"]) for r in times})
    samples = {}
    inproc = {}
    libhwm = {}
    libstart = {}
    by_round = {}
    cpu_samples = {}
    cpu_by_round = {}
    check_cpu = {}
    for r in times:
        key = (int(r["size_mib"]), r["contender"])
        samples.setdefault(key, []).append(float(r["seconds"]))
        by_round[(int(r["size_mib"]), r["contender"], int(r["round"]))] = float(r["seconds"])
        cpu_samples.setdefault(key, []).append(float(r["cpu_seconds"]))
        cpu_by_round[(int(r["size_mib"]), r["contender"], int(r["round"]))] = float(r["cpu_seconds"])
        if r["check_cpu_seconds"] != "-":
            check_cpu.setdefault(key, []).append(float(r["check_cpu_seconds"]))
        if r["contender"].startswith("updater_"):
            inproc.setdefault(key, []).append(float(r["check_seconds"]))
            libhwm.setdefault(int(r["size_mib"]), []).append(int(r["vmhwm_kib"]))
            libstart.setdefault(int(r["size_mib"]), []).append(int(r["start_rss_kib"]))
    reps = min(len(v) for v in samples.values())

    def med(size, contender):
        v = samples.get((size, contender))
        if not v:
            sys.exit(f"bench: no samples for {contender} at {size} MiB")
        return statistics.median(v)

    # Contenders of one round ran within seconds of each other, so their ratio cancels most of
    # what the machine's other users did; the median over rounds drops the rounds they hit.
    def ratio(size, a, b, table=None):
        table = by_round if table is None else table
        rounds = sorted({k[2] for k in table if k[0] == size and k[1] == a})
        return statistics.median(table[(size, a, r)] / table[(size, b, r)] for r in rounds)

    # The spread of a within-round ratio: its lowest and highest round.
    def ratio_range(size, a, b, table=None):
        table = by_round if table is None else table
        rounds = sorted({k[2] for k in table if k[0] == size and k[1] == a})
        v = [table[(size, a, r)] / table[(size, b, r)] for r in rounds]
        return f"{statistics.median(v):.3f} ({min(v):.3f}–{max(v):.3f})"

    def cell(size, contender, table=None):
        v = (samples if table is None else table)[(size, contender)]
        return f"{statistics.median(v):.3f} ({min(v):.3f}–{max(v):.3f})"

    out = []
    out.append(
        f"Measured {env['date']} on **{env['cpu']}** ({env['cpu_id']}; {env['cores']} cores, SHA extensions: "
        f"{env['sha_ni']}), kernel {env['kernel']}; {env['curl']}, {env['openssl']}, "
        f"nginx {env['nginx']}, {env['coreutils']}. Load average (1, 5, 15 min) at the start "
        f"{env['load_start']}, after the timed runs {env['load_after_timing']}, at the end "
        f"{env['load_end']}: the machine is shared, so every figure is the median of {reps} "
        f"interleaved runs, with the fastest and slowest in brackets.")
    out.append("")
    out.append("### Check time, seconds")
    out.append("")
    out.append("One check through the library (`bench/check_bench`: process start, one "
               "`checkAndUpdate`, exit), timed as a whole command like the others.")
    out.append("")
    out.append("| artifact | updater, unchanged | updater, changed | baseline: curl + sha256sum "
               "| ceiling: curl + 2× openssl dgst | unchanged / baseline | unchanged / ceiling "
               "| changed / baseline | changed / ceiling |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    ratios = {}
    for s in sizes:
        ub, uc = ratio(s, "updater_unchanged", "baseline"), ratio(s, "updater_unchanged", "ceiling")
        cb, cc = ratio(s, "updater_changed", "baseline"), ratio(s, "updater_changed", "ceiling")
        ratios[s] = {"unchanged": (ub, uc), "changed": (cb, cc)}
        out.append(f"| {s} MiB | {cell(s, 'updater_unchanged')} | {cell(s, 'updater_changed')} | "
                   f"{cell(s, 'baseline')} | {cell(s, 'ceiling')} | {ub:.2f} | {uc:.2f} | "
                   f"{cb:.2f} | {cc:.2f} |")
    out.append("")
    out.append("Each ratio is the median over the rounds of the ratio within a round. "
               "The baseline is `curl -sS -o TMP URL && sha256sum TMP INSTALLED`; the ceiling is "
               "the same download followed by `openssl dgst -sha256 TMP INSTALLED`. Both do the "
               "work of the unchanged case. The changed case also installs: it flushes the "
               "download to disk (fsync), renames it over the installed file and flushes the "
               "folder, and asks the service manager (a stand-in that lists no units) which "
               "units to stop. The second table compares it with both commands followed by the "
               "same installation: `&& sync TMP && mv TMP INSTALLED && sync DIR`.")
    out.append("")
    out.append("| artifact | updater, changed | baseline + install | ceiling + install "
               "| changed / (baseline + install) | changed / (ceiling + install) "
               "| installing, updater (changed − unchanged) |")
    out.append("|---|---|---|---|---|---|---|")
    for s in sizes:
        ch = med(s, "updater_changed")
        bi = ratio(s, "updater_changed", "baseline_install")
        ci = ratio(s, "updater_changed", "ceiling_install")
        ratios[s]["changed, both installing"] = (bi, ci)
        out.append(f"| {s} MiB | {cell(s, 'updater_changed')} | {cell(s, 'baseline_install')} | "
                   f"{cell(s, 'ceiling_install')} | {bi:.2f} | {ci:.2f} | "
                   f"{ch - med(s, 'updater_unchanged'):.3f} |")
    out.append("")
    out.append("A build with a trusted key (`UPDATER_TRUSTED_KEYS`) computes the download's "
               "BLAKE2b-512 as it is written, on a second thread, beside the SHA-256, from the "
               "first byte where it differs from the installed build (here the first piece); a "
               "changed check then fetches the build's minisign signature (a second request on "
               "the same connection) and verifies it against that digest, and the installed "
               "build's record against the digest kept in it: no file is read again. One "
               "BLAKE2b-512 pass is `openssl dgst -blake2b512` over the build in the page cache, "
               "timed in the same rounds: what the signature would cost one thread.")
    out.append("")
    out.append("| artifact | updater, changed | updater, changed and signed | signed / changed "
               "| signature (signed − changed), s | one BLAKE2b-512 pass, s "
               "| (signed − changed) / pass |")
    out.append("|---|---|---|---|---|---|---|")
    signed_cost = {}
    for s in sizes:
        diff = med(s, "updater_signed") - med(s, "updater_changed")
        signed_cost[s] = diff / med(s, "blake2b_one")
        out.append(f"| {s} MiB | {cell(s, 'updater_changed')} | {cell(s, 'updater_signed')} | "
                   f"{ratio(s, 'updater_signed', 'updater_changed'):.2f} | "
                   f"{diff:.3f} | {cell(s, 'blake2b_one')} | {signed_cost[s]:.2f} |")
    out.append("")
    out.append("An up-to-date machine with trusted keys, whose record of the installed build "
               "counts (made at the untimed first pass), against one without keys. Both take the "
               "same path: the download is compared with the installed build as it arrives, the "
               "installed file is read once and never hashed (its fingerprint is the download's, "
               "the bytes being the same and the file unchanged), and no BLAKE2b-512 is computed.")
    out.append("")
    out.append("| artifact | updater, unchanged | updater, unchanged, keyed | keyed / keyless "
               "(rounds' range) | the same, CPU time |")
    out.append("|---|---|---|---|---|")
    keyed_ratio = {}
    for s in sizes:
        keyed_ratio[s] = ratio(s, "updater_unchanged_signed", "updater_unchanged")
        out.append(f"| {s} MiB | {cell(s, 'updater_unchanged')} | "
                   f"{cell(s, 'updater_unchanged_signed')} | "
                   f"{ratio_range(s, 'updater_unchanged_signed', 'updater_unchanged')} | "
                   f"{ratio_range(s, 'updater_unchanged_signed', 'updater_unchanged', cpu_by_round)} |")
    out.append("")
    out.append("### CPU time of one check, seconds")
    out.append("")
    out.append("User plus system CPU time of the whole command (the shell's children, by bash's "
               "`times`), the server's excluded. What a fleet of small machines pays every "
               "minute. The reference is a script that downloads and hashes once, "
               "`curl -sS -o TMP URL && openssl dgst -sha256 TMP`: the unchanged check does that "
               "work and only adds reading the installed file to compare it. *Inside the "
               "process*: the CPU of the `checkAndUpdate` call alone (`getrusage`, every thread).")
    out.append("")
    out.append("| artifact | updater, unchanged | updater, unchanged, keyed | curl -o + 1× openssl "
               "dgst | unchanged / that | keyed unchanged / that | unchanged, inside the process "
               "| updater, changed | updater, changed and signed |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    cpu_ratio = {}
    for s in sizes:
        cpu_ratio[s] = (ratio(s, "updater_unchanged", "fetch_hash_once", cpu_by_round),
                        ratio(s, "updater_unchanged_signed", "fetch_hash_once", cpu_by_round))
        out.append(f"| {s} MiB | {cell(s, 'updater_unchanged', cpu_samples)} | "
                   f"{cell(s, 'updater_unchanged_signed', cpu_samples)} | "
                   f"{cell(s, 'fetch_hash_once', cpu_samples)} | "
                   f"{ratio_range(s, 'updater_unchanged', 'fetch_hash_once', cpu_by_round)} | "
                   f"{ratio_range(s, 'updater_unchanged_signed', 'fetch_hash_once', cpu_by_round)} | "
                   f"{cell(s, 'updater_unchanged', check_cpu)} | "
                   f"{cell(s, 'updater_changed', cpu_samples)} | "
                   f"{cell(s, 'updater_signed', cpu_samples)} |")
    out.append("")
    before_ratio = {}
    if any(k[1] == "before_changed" for k in samples):
        out.append("### Changed checks against the earlier build")
        out.append("")
        out.append("The same changed checks by the `check_bench` of an earlier version "
                   "(`BENCH_BEFORE_BUILD`), in the same rounds: time of the whole command, and "
                   "the within-round ratio of its CPU time, which the machine's other users "
                   "disturb far less.")
        out.append("")
        out.append("| artifact | changed, earlier | changed, now | now / earlier | CPU now / "
                   "earlier | signed, earlier | signed, now | now / earlier | CPU now / earlier |")
        out.append("|---|---|---|---|---|---|---|---|---|")
        for s in sizes:
            before_ratio[s] = (ratio(s, "updater_changed", "before_changed"),
                               ratio(s, "updater_signed", "before_signed"))
            out.append(f"| {s} MiB | {cell(s, 'before_changed')} | {cell(s, 'updater_changed')} | "
                       f"{ratio_range(s, 'updater_changed', 'before_changed')} | "
                       f"{ratio_range(s, 'updater_changed', 'before_changed', cpu_by_round)} | "
                       f"{cell(s, 'before_signed')} | {cell(s, 'updater_signed')} | "
                       f"{ratio_range(s, 'updater_signed', 'before_signed')} | "
                       f"{ratio_range(s, 'updater_signed', 'before_signed', cpu_by_round)} |")
        out.append("")
    out.append("![Check time against artifact size](performance.png)")
    out.append("")
    out.append("### Parts and what the hardware allows")
    out.append("")
    sha_rate = float(speed["sha256_16k_MBps"]) * 1e6
    out.append(f"`openssl speed -evp sha256 -seconds 2`: {speed['sha256_16k_MBps']} MB/s "
               "with 16 KiB blocks (one core). The floor is what the hardware allows for one "
               "check: the download as `curl` does it to /dev/null, plus both files hashed at "
               "that rate.")
    out.append("")
    out.append("| artifact | curl → /dev/null, s | openssl dgst, 2 files, s | sha256sum, 2 files, s "
               "| download MB/s | openssl dgst MB/s | sha256sum MB/s | floor, s | unchanged / floor "
               "| unchanged check inside the process, s |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    floors = {}
    for s in sizes:
        n = med(s, "curl_null")
        d = med(s, "dgst_two")
        h = med(s, "sha256sum_two")
        floors[s] = n + 2 * s * MIB / sha_rate
        upd = med(s, "updater_unchanged")
        ip = statistics.median(inproc[(s, "updater_unchanged")])
        out.append(f"| {s} MiB | {cell(s, 'curl_null')} | {cell(s, 'dgst_two')} | "
                   f"{cell(s, 'sha256sum_two')} | {s * MIB / n / 1e6:.0f} | "
                   f"{2 * s * MIB / d / 1e6:.0f} | {2 * s * MIB / h / 1e6:.0f} | "
                   f"{floors[s]:.3f} | {upd / floors[s]:.2f} | {ip:.3f} |")
    out.append("")
    out.append("Rates at 1 MiB are mostly process start and TLS set-up, not throughput.")
    out.append("")
    out.append("### Memory and the pause of the real `corvanix-updater`")
    out.append("")
    out.append("The real binary in a private mount namespace (tmpfs over /root, overlay over "
               "/usr/bin, the test CA appended to the system bundle bind-mounted over "
               "/etc/ssl/certs/ca-certificates.crt), a different build installed so the first "
               "check downloads, fingerprints both files and installs. Read from /proc during the pause "
               "after that check, from 0.2 s after \"Check complete\" to 1 s before the next "
               "\"Initiating\".")
    out.append("")
    out.append("| artifact | peak RSS (VmHWM), MiB | RSS in the pause, MiB | of it private "
               "(RssAnon), MiB | of it mapped files (RssFile), MiB | threads | CPU in the pause, "
               "ticks | CPU in the pause, µs | context switches | window, s |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    real_by = {int(r["size_mib"]): r for r in real}
    for s in sizes:
        r = real_by.get(s)
        if r is None:
            sys.exit(f"bench: no real-binary run for {s} MiB")
        out.append(f"| {s} MiB | {int(r['vmhwm_kib']) / 1024:.2f} | {int(r['vmrss_kib']) / 1024:.2f} | "
                   f"{int(r['rss_anon_kib']) / 1024:.2f} | {int(r['rss_file_kib']) / 1024:.2f} | "
                   f"{r['threads']} | {r['cpu_ticks']} (of 1/{r['clk_tck']} s) | "
                   f"{int(r['cpu_ns']) / 1000:.0f} | {r['ctx_switches']} | {r['window_s']} |")
    out.append("")
    out.append("For comparison, on the same download with the same trust store: the library "
               "check (`bench/check_bench`) and the `curl` tool (`/usr/bin/time -f %M`).")
    out.append("")
    out.append("| artifact | check_bench resident before the check, MiB | check_bench peak, MiB "
               "| curl tool peak, MiB |")
    out.append("|---|---|---|---|")
    for s in sizes:
        out.append(f"| {s} MiB | {statistics.median(libstart[s]) / 1024:.2f} | "
                   f"{max(libhwm[s]) / 1024:.2f} | {tool[s] / 1024:.2f} |")
    out.append("")
    out.append("Where the library check's peak goes: the same check with one cost taken away "
               "(peak MiB, and resident before the check in brackets). *One-CA bundle*: a "
               "bundle of only the test CA instead of the system's 140-odd certificates; "
               "*static C++ runtime*: `check_bench_static_cxx`, linked with "
               "`-static-libstdc++ -static-libgcc`; *no GnuTLS set-up*: "
               "`GNUTLS_NO_IMPLICIT_INIT=1`, for GnuTLS, which libcurl's other protocols load.")
    out.append("")
    variants = [("system", "as shipped"), ("one_ca", "one-CA bundle"),
                ("static_cxx", "static C++ runtime"), ("no_gnutls_init", "no GnuTLS set-up"),
                ("all", "all three")]
    out.append("| artifact | " + " | ".join(label for _, label in variants) + " |")
    out.append("|---|" + "---|" * len(variants))
    for s in sizes:
        cells = []
        for v, _ in variants:
            r = mem.get((s, v))
            if r is None:
                sys.exit(f"bench: no memory variant {v} at {s} MiB")
            cells.append(f"{int(r['vmhwm_kib']) / 1024:.2f} ({int(r['start_rss_kib']) / 1024:.2f})")
        out.append(f"| {s} MiB | " + " | ".join(cells) + " |")
    out.append("")

    # Targets
    verdict = []

    def judge(ok, text):
        verdict.append(f"- {'met' if ok else '**missed**'}: {text}")

    for case in ("unchanged", "changed", "changed, both installing"):
        for s in TARGET_SIZES:
            if s in ratios:
                rb, rc = ratios[s][case]
                judge(rb <= MAX_RATIO_BASELINE, f"{case}, {s} MiB: {rb:.3f}× the curl + "
                      f"sha256sum baseline (target ≤ {MAX_RATIO_BASELINE}×)")
                judge(rc <= MAX_RATIO_CEILING, f"{case}, {s} MiB: {rc:.3f}× the ceiling "
                      f"(target ≤ {MAX_RATIO_CEILING}×)")
    largest = sizes[-1]
    over_floor = med(largest, "updater_unchanged") / floors[largest]
    judge(over_floor <= MAX_UNCHANGED_OVER_FLOOR, f"unchanged, {largest} MiB: {over_floor:.2f}× "
          f"the floor (target ≤ {MAX_UNCHANGED_OVER_FLOOR}×)")
    for s in TARGET_SIZES:
        if s in sizes:
            judge(signed_cost[s] <= MAX_SIGNED_OVER_PASS, f"changed and signed, {s} MiB: the "
                  f"signature costs {signed_cost[s]:.2f} BLAKE2b-512 passes over the build "
                  f"(target ≤ {MAX_SIGNED_OVER_PASS})")
            judge(abs(keyed_ratio[s] - 1) <= KEYED_OVER_KEYLESS_BAND, f"unchanged, {s} MiB: "
                  f"keyed {keyed_ratio[s]:.3f}× keyless (target 1 ± {KEYED_OVER_KEYLESS_BAND})")
            judge(cpu_ratio[s][0] <= MAX_CPU_OVER_FETCH_HASH_ONCE, f"unchanged, {s} MiB: CPU "
                  f"{cpu_ratio[s][0]:.3f}× that of curl -o + one openssl dgst (target ≤ "
                  f"{MAX_CPU_OVER_FETCH_HASH_ONCE}×); keyed {cpu_ratio[s][1]:.3f}×")
            if s in before_ratio:
                for name, v in zip(("changed", "changed and signed"), before_ratio[s]):
                    judge(v <= MAX_CHANGED_OVER_BEFORE, f"{name}, {s} MiB: {v:.3f}× the "
                          f"earlier build (target ≤ {MAX_CHANGED_OVER_BEFORE}×)")
    if 512 in ratios:
        u = ratios[512]["unchanged"][1]
        judge(u <= MAX_UNCHANGED_OVER_CEILING, f"unchanged, 512 MiB: {u:.3f}× the ceiling "
              f"(target ≤ {MAX_UNCHANGED_OVER_CEILING}×)")
    private = max(int(real_by[s]["rss_anon_kib"]) / 1024 for s in sizes)
    judge(private <= MAX_PRIVATE_MIB, f"private memory (RssAnon) of the real binary in the pause "
          f"at most {private:.2f} MiB (target ≤ {MAX_PRIVATE_MIB:.0f} MiB)")
    peaks = {s: int(real_by[s]["vmhwm_kib"]) / 1024 for s in sizes}
    judge(max(peaks.values()) <= MAX_PEAK_MIB, f"peak RSS of the real binary at most "
          f"{max(peaks.values()):.2f} MiB (target ≤ {MAX_PEAK_MIB:.0f} MiB)")
    growth = peaks[sizes[-1]] - peaks[sizes[0]]
    judge(abs(growth) <= MAX_PEAK_GROWTH_MIB, f"peak RSS changes by {growth:+.2f} MiB from "
          f"{sizes[0]} MiB to {sizes[-1]} MiB (target ≤ {MAX_PEAK_GROWTH_MIB:.0f} MiB)")
    ticks = max(int(real_by[s]["cpu_ticks"]) for s in sizes)
    ns = max(int(real_by[s]["cpu_ns"]) for s in sizes)
    switches = max(int(real_by[s]["ctx_switches"]) for s in sizes)
    judge(ticks == 0, f"CPU during the pause: {ticks} ticks at most ({ns / 1000:.0f} µs of run "
          f"time, {switches} context switches) (target 0)")
    io_lines, io_verdict = io_block(results)
    out.extend(io_lines)
    verdict.extend(io_verdict)
    out.append("### Targets")
    out.append("")
    out.extend(verdict)

    block = "\n".join(out)
    replace_between(os.path.join(docs, "performance.md"), BEGIN, END, block)

    # The plot
    data = os.path.join(results, "plot.dat")
    with open(data, "w") as f:
        for s in sizes:
            f.write(f"{s} {med(s, 'updater_unchanged')} {med(s, 'updater_changed')} "
                    f"{med(s, 'baseline')} {med(s, 'ceiling')} {floors[s]}\n")
    png = os.path.join(docs, "performance.png")
    script = f"""
set terminal pngcairo size 900,560 font "sans,11"
set output "{png}"
set title "One update check over loopback HTTPS from nginx (median of {reps})"
set xlabel "artifact size (MiB)"
set ylabel "seconds"
set logscale xy
set xrange [0.7:900]
set yrange [0.03:40]
set xtics ({", ".join(f'"{s}" {s}' for s in sizes)})
set grid
set key top left Left reverse
plot "{data}" using 1:4 with linespoints lw 2 pt 7 title "baseline: curl + sha256sum", \\
     "{data}" using 1:5 with linespoints lw 2 pt 5 title "ceiling: curl + 2x openssl dgst", \\
     "{data}" using 1:3 with linespoints lw 2 pt 9 title "updater, changed (installs: fsync, rename)", \\
     "{data}" using 1:2 with linespoints lw 2 pt 11 dt 2 title "updater, unchanged", \\
     "{data}" using 1:6 with linespoints lw 1 pt 1 dt 3 lc rgb "gray40" title "floor: curl to /dev/null + 2 files at openssl speed"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(block)


if __name__ == "__main__":
    main()
