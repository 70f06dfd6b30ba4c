#!/usr/bin/python3
"""Whole processes side by side: ours (through the C interface, and the sync step) and
keepassxc-cli 2.7.4 on the same files, which keepassxc-cli wrote (make_vaults.py).

    bench/whole_process/run.sh BUILD_DIR [ROUNDS]           (default 5 rounds)
    VAULTS=DIR   keep the vaults between runs (made once: about 1 min at 10k, 10 min at 100k)
    SIZES="10000 100000"   vault sizes for open, open + save and merge
    WORKS="open save merge"   which of those to run (keepassxc-cli's merge of the 100k copies
                           alone takes minutes a round: time it with fewer rounds on its own)

Every pair (ours, keepassxc-cli) runs back to back on the same file, the side that goes first
alternating by round, so that the ratio of a pair is taken under the same load. Each run must
exit 0 and pass its check (the number of logins listed; a written file is opened again and
counted, untimed); a failed run stops the benchmark. The table gives medians with [min-max] of
wall time, the median of the pairs' ratios (wall time), CPU time (user + system), peak resident
memory (the process's maxrss) and the load average seen during the rounds.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PW = "bench pass"


def die(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


class Runner:
    def __init__(self, build, work):
        self.ffi = os.path.join(build, "bench", "tessarn_ffi_cli")
        self.merge = os.path.join(build, "bench", "tessarn_merge_cli")
        self.argon = os.path.join(build, "bench", "tessarn_argon2_cli")
        for tool in (self.ffi, self.merge, self.argon):
            if not os.access(tool, os.X_OK):
                die("missing: %s (build tessarn_ffi_cli tessarn_merge_cli tessarn_argon2_cli)"
                    % tool)
        if shutil.which("keepassxc-cli") is None:
            die("missing: keepassxc-cli")
        self.work = work
        self.loads = []
        self.results = {}  # (work, side) -> [(seconds, peak KiB)]
        self.ratios = {}   # work -> [ours / theirs of one pair]

    def run(self, work, side, argv, check, stdin=PW + "\n"):
        self.loads.append(os.getloadavg()[0])
        # Output goes to files (a pipe left unread would stall a chatty process), and wait4
        # gives this child's own peak (RUSAGE_CHILDREN would keep the largest so far).
        with open(os.path.join(self.work, "out"), "w+b") as out_f, \
                open(os.path.join(self.work, "err"), "w+b") as err_f:
            start = time.monotonic()
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out_f, stderr=err_f)
            proc.stdin.write(stdin.encode())
            proc.stdin.close()
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            out_f.seek(0)
            err_f.seek(0)
            out, err = out_f.read(), err_f.read()
        if proc.returncode != 0:
            die("FAILED: %s (%s): %s\n%s" % (work, side, " ".join(argv), err.decode()))
        problem = check(out.decode())
        if problem:
            die("FAILED check: %s (%s): %s" % (work, side, problem))
        cpu = usage.ru_utime + usage.ru_stime
        self.results.setdefault((work, side), []).append((wall, usage.ru_maxrss, cpu))
        return wall


def count_ours(runner, path):
    out = subprocess.run([runner.ffi, "open", path, PW], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return int(out.stdout.split()[0])


def main():
    if len(sys.argv) < 2:
        die(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sizes = [int(s) for s in os.environ.get("SIZES", "10000 100000").split()]
    works = os.environ.get("WORKS", "open save merge").split()
    if not works or any(w not in ("open", "save", "merge") for w in works):
        die("WORKS: a list of open, save, merge")
    work = tempfile.mkdtemp(prefix="whole_process.")
    try:
        vaults = os.environ.get("VAULTS") or os.path.join(work, "vaults")
        have = all(os.path.exists(os.path.join(vaults, "%s-%d.kdbx" % (kind, n)))
                   for n in sizes for kind in ("vault", "local", "remote"))
        if not have or not os.path.exists(os.path.join(vaults, "counts.json")):
            sys.stderr.write("making vaults with keepassxc-cli in %s ...\n" % vaults)
            subprocess.run([sys.executable, os.path.join(HERE, "make_vaults.py"), vaults, PW]
                           + [str(n) for n in sizes], check=True)
        with open(os.path.join(vaults, "counts.json")) as f:
            counts = json.load(f)
        r = Runner(build, work)
        w = os.path.join(work, "w.kdbx")

        def listed(expected):
            def check(out):
                got = int(out.split()[0]) if out.split() and out.split()[0].isdigit() else -1
                return None if got == expected else "listed %d logins, expected %d" % (
                    got, expected)
            return check

        def kpxc_listed(expected):
            def check(out):
                got = sum(1 for line in out.splitlines() if line and not line.endswith("/"))
                return None if got == expected else "listed %d entries, expected %d" % (
                    got, expected)
            return check

        def written(expected, at_least=False):
            # Untimed: the file the run wrote opens and holds what it should.
            def check(_out):
                got = count_ours(r, w)
                good = got is not None and (got >= expected if at_least else got == expected)
                return None if good else "the written file holds %s logins, expected %s%d" % (
                    got, "at least " if at_least else "", expected)
            return check

        def ok(_out):
            return None

        def pair(name, first, ours, theirs):
            sides = [("ours", ours), ("theirs", theirs)]
            if not first:
                sides.reverse()
            walls = {}
            for side, job in sides:
                walls[side] = job()
            r.ratios.setdefault(name, []).append(walls["ours"] / walls["theirs"])

        default = os.path.join(vaults, "default.kdbx")
        for rnd in range(1, rounds + 1):
            sys.stderr.write("round %d of %d (load %.1f)\n" % (rnd, rounds, os.getloadavg()[0]))
            ours_first = rnd % 2 == 1
            r.run("argon2", "base", [r.argon], ok)
            pair("open_default", ours_first,
                 lambda: r.run("open_default", "ours", [r.ffi, "open", default, PW], listed(1)),
                 lambda: r.run("open_default", "theirs",
                               ["keepassxc-cli", "ls", "-R", "-f", "-q", default],
                               kpxc_listed(1)))
            for n in sizes:
                vault = os.path.join(vaults, "vault-%d.kdbx" % n)
                local = os.path.join(vaults, "local-%d.kdbx" % n)
                remote = os.path.join(vaults, "remote-%d.kdbx" % n)
                c = counts[str(n)]
                if "open" in works:
                    pair("open_%d" % n, ours_first,
                         lambda: r.run("open_%d" % n, "ours", [r.ffi, "open", vault, PW],
                                       listed(c["vault"])),
                         lambda: r.run("open_%d" % n, "theirs",
                                       ["keepassxc-cli", "ls", "-R", "-f", "-q", vault],
                                       kpxc_listed(c["vault"])))

                def save(side):
                    shutil.copyfile(vault, w)
                    if side == "ours":
                        argv = [r.ffi, "add", w, PW]
                    else:
                        argv = ["keepassxc-cli", "add", "-q", "-u", "bench", w, "Bench login"]
                    check = written(c["vault"] + 1) if rnd == 1 else ok
                    return r.run("save_%d" % n, side, argv, check)

                if "save" in works:
                    pair("save_%d" % n, ours_first, lambda: save("ours"), lambda: save("theirs"))

                def merge(side):
                    shutil.copyfile(local, w)
                    if side == "ours":
                        argv = [r.merge, w, remote, vault, PW]
                    else:
                        argv = ["keepassxc-cli", "merge", "-q", "-s", w, remote]
                    # keepassxc-cli's two-way merge keeps entries the other copy deleted.
                    check = written(c["merged"], side == "theirs") if rnd == 1 else ok
                    return r.run("merge_%d" % n, side, argv, check)

                if "merge" in works:
                    pair("merge_%d" % n, ours_first, lambda: merge("ours"),
                         lambda: merge("theirs"))
        report(r, rounds, sizes, works)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(r, rounds, sizes, works):
    def cell(key, side):
        walls = [v[0] for v in r.results[(key, side)]]
        return "%.3f s [%.3f-%.3f]" % (statistics.median(walls), min(walls), max(walls))

    def cpu(key, side):
        return statistics.median(v[2] for v in r.results[(key, side)])

    def peak(key, side):
        return statistics.median(v[1] for v in r.results[(key, side)]) / 1024

    cpus = len(os.sched_getaffinity(0))
    print("Medians of %d rounds, [min-max]; ratio: median of the pairs' ours / keepassxc-cli; "
          "%d processors; load average (1 min) %.1f-%.1f during the rounds.\n"
          % (rounds, cpus, min(r.loads), max(r.loads)))
    print("| work | ours | keepassxc-cli | ratio [min-max] | CPU time ours / keepassxc-cli "
          "| peak memory ours / keepassxc-cli |")
    print("|---|---|---|---|---|---|")
    rows = [("open_default", "open, default Argon2id (t=10, 64 MiB, p=4), one entry")]
    for n in sizes:
        rows += [(key, label) for key, label in (
            ("open_%d" % n, "open %dk (`ls -R`)" % (n // 1000)),
            ("save_%d" % n, "open + add + save %dk (`add`)" % (n // 1000)),
            ("merge_%d" % n, "merge of two changed %dk copies (`merge -s`)" % (n // 1000)))
            if key.split("_")[0] in works]
    for key, label in rows:
        ratios = r.ratios[key]
        print("| %s | %s | %s | **%.2f** [%.2f-%.2f] | %.2f / %.2f s | %.0f / %.0f MiB |" % (
            label, cell(key, "ours"), cell(key, "theirs"), statistics.median(ratios),
            min(ratios), max(ratios), cpu(key, "ours"), cpu(key, "theirs"), peak(key, "ours"),
            peak(key, "theirs")))
    base = [v[0] for v in r.results[("argon2", "base")]]
    ours = [v[0] for v in r.results[("open_default", "ours")]]
    print("| libargon2 alone, same settings (whole process) | %s | | ours / libargon2: %.2f | | |"
          % (cell("argon2", "base"), statistics.median(ours) / statistics.median(base)))
    for n in sizes:
        if "open" in works and "save" in works:
            print("\nPeak memory at %dk: open + save %.2fx the open's (ours)."
                  % (n // 1000, peak("save_%d" % n, "ours") / peak("open_%d" % n, "ours")))


if __name__ == "__main__":
    main()
