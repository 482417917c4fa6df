#!/usr/bin/env python3
"""Times Quarmel's split and join side by side with coreutils and prints the figures.

Every command of a case runs once per round, in turn, so that the machine's noise falls on
all of them alike; the table gives the median wall time, the ratio to each peer and the
peak resident memory. Every output is compared byte for byte with the original once.

    bench/copy_bench.py [--size 2G] [--dir DIR] [--rounds 5] [--build build/release]

DIR is where the scratch file and the outputs go (default: a temporary folder under the
current directory, so on the current disk). Also worth running with --dir /dev/shm and on a
reflink-capable XFS mount. --other-dir names a second file system for the cross-device
split (default /dev/shm when DIR is not on it).
"""

import argparse
import filecmp
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

UNITS = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


def size_of(text):
    unit = UNITS.get(text[-1].lower())
    return int(text[:-1]) * unit if unit else int(text)


def timed(argv, cwd, stdout=None):
    """Runs argv to its end; returns (seconds, peak resident KiB).

    GNU time measures the memory: a child forked from this interpreter would count the
    interpreter's pages until its exec.
    """
    with tempfile.NamedTemporaryFile("r") as figures:
        command = ["/usr/bin/time", "-f", "%M", "-o", figures.name, *argv]
        started = time.perf_counter()
        finished = subprocess.run(command, cwd=cwd, stdout=stdout or subprocess.DEVNULL)
        seconds = time.perf_counter() - started
        if finished.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)} in {cwd}")
        return seconds, int(figures.read().split()[-1])


def make_scratch_file(path, size):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            block = os.urandom(min(left, 1 << 24))
            out.write(block)
            left -= len(block)


def clean(directory, keep):
    for name in os.listdir(directory):
        if name not in keep:
            path = os.path.join(directory, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


class Command:
    """One contender: how to run it, what it leaves, and how to check that."""

    def __init__(self, label, run, check):
        self.label, self.run, self.check = label, run, check
        self.times, self.memory = [], []


def run_case(title, commands, rounds, prepare):
    for round_number in range(rounds):
        for command in commands:
            prepare()
            # Write-back of the last command's output must not fall on the next one.
            os.sync()
            seconds, kib = command.run()
            if round_number == 0:
                command.check()
            command.times.append(seconds)
            command.memory.append(kib)
    print_case(title, commands)


def print_case(title, commands):
    print(f"\n{title}")
    medians = [statistics.median(c.times) for c in commands]
    header = f"  {'command':<58} {'median s':>9} {'peak MiB':>9}"
    header += "".join(f" {'/' + c.label.split()[0]:>10}" for c in commands[1:])
    print(header)
    for command, median in zip(commands, medians):
        row = f"  {command.label:<58} {median:9.3f} {max(command.memory) / 1024:9.1f}"
        row += "".join(f" {median / other:10.2f}" for other in medians[1:])
        print(row)


def pieces_of(directory, stem):
    return sorted(glob.glob(os.path.join(directory, glob.escape(stem) + ".[0-9][0-9][0-9]")))


def same_as_joined(original, pieces):
    """Whether the pieces laid end to end are the original, byte for byte."""
    with open(original, "rb") as whole:
        for piece in pieces:
            with open(piece, "rb") as part:
                while block := part.read(1 << 24):
                    if whole.read(len(block)) != block:
                        return False
        return whole.read(1) == b""


def expect(condition, what):
    if not condition:
        sys.exit(f"wrong output: {what}")


def split_case(title, binaries, source, work, piece_text, rounds):
    stem = os.path.basename(source)

    def split_check():
        expect(same_as_joined(source, pieces_of(work, stem)), f"pieces in {work}")

    def copy_check():
        expect(filecmp.cmp(source, os.path.join(work, "copy"), shallow=False), "cp")

    commands = [
        Command(f"quarmex -s {stem} {piece_text}",
                lambda: timed([binaries["quarmex"], "-s", source, piece_text], work), split_check),
        Command(f"split -b {piece_text} -d -a 3 --numeric-suffixes=1",
                lambda: timed(["split", "-b", piece_text, "-d", "-a", "3",
                               "--numeric-suffixes=1", source, stem + "."], work), split_check),
        Command(f"cp {stem} copy",
                lambda: timed(["cp", source, "copy"], work), copy_check),
    ]
    run_case(title, commands, rounds, lambda: clean(work, {stem}))


def join_case(title, binaries, source, work, piece_text, rounds, terminal=False):
    """Joins pieces of `source` made in `work` into work/out."""
    stem = os.path.basename(source)
    clean(work, {stem})
    timed([binaries["quarmex"], "-s", source, piece_text], work)
    pieces = pieces_of(work, stem)
    out = os.path.join(work, "out")

    def joined_check(name):
        return lambda: expect(filecmp.cmp(source, os.path.join(out, name), shallow=False), name)

    def cat_run():
        with open(os.path.join(out, "catted"), "wb") as sink:
            return timed(["cat", *pieces], out, stdout=sink)

    commands = [
        Command(f"quarmex -j {stem}.001",
                lambda: timed([binaries["quarmex"], "-j", pieces[0]], out), joined_check(stem)),
        Command(f"cat {stem}.0* > out", cat_run, joined_check("catted")),
        Command(f"cp {stem} copy",
                lambda: timed(["cp", source, "copy"], out), joined_check("copy")),
    ]
    if terminal:
        commands = [
            Command(f"quarmel -j {stem}.001 (on a tmux terminal)",
                    lambda: on_terminal(binaries["quarmel"], pieces[0], out), joined_check(stem)),
            Command(f"quarmex -j {stem}.001 (on a tmux terminal)",
                    lambda: on_terminal(binaries["quarmex"], pieces[0], out), joined_check(stem)),
        ]

    def prepare():
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)

    run_case(title, commands, rounds, prepare)


def on_terminal(program, first_piece, out):
    """Times a join that runs on a fresh tmux terminal, as a person would run it."""
    control = tempfile.mkdtemp(prefix="quarmel-bench-tmux-")
    socket, result = os.path.join(control, "socket"), os.path.join(control, "result")
    inner = (f"{sys.executable} {os.path.abspath(__file__)} --time-one {result} "
             f"{program} -j {first_piece}")
    subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "100",
                    "-y", "30", f"cd {out} && {inner}; sleep 600"], check=True)
    try:
        while not os.path.exists(result):
            time.sleep(0.05)
        time.sleep(0.05)
        with open(result) as figures:
            seconds, kib = figures.read().split()
        return float(seconds), int(kib)
    finally:
        subprocess.run(["tmux", "-S", socket, "kill-server"], check=False)
        shutil.rmtree(control)


def time_one(result, argv):
    """Inside the terminal: run argv with the terminal as its standard output, note figures."""
    seconds, kib = timed(argv, os.getcwd(), stdout=sys.stdout)
    with open(result + ".part", "w") as out:
        out.write(f"{seconds} {kib}\n")
    os.rename(result + ".part", result)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--time-one":
        return time_one(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="2G", help="scratch file size, such as 2G or 512M")
    parser.add_argument("--dir", help="where to work (default: a temporary folder here)")
    parser.add_argument("--other-dir", help="another file system for the cross-device split")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default="build/release", help="where the programs are")
    parser.add_argument("--piece", default="256M", help="piece size of the main cases")
    parser.add_argument("--cases", default="split,join,cross,terminal,many",
                        help="which cases to run, of split,join,cross,terminal,many")
    arguments = parser.parse_args()

    binaries = {name: os.path.abspath(os.path.join(arguments.build, name))
                for name in ("quarmel", "quarmex")}
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build with `cmake --workflow --preset release` first")

    base = arguments.dir or os.getcwd()
    work = tempfile.mkdtemp(prefix="quarmel-bench-", dir=base)
    try:
        size = size_of(arguments.size)
        source = os.path.join(work, "scratch.bin")
        make_scratch_file(source, size)
        print(f"{size} bytes of random data in {work}, {arguments.rounds} rounds, warm cache")

        cases = set(arguments.cases.split(","))
        if "split" in cases:
            split_case(f"split into {arguments.piece} pieces", binaries, source, work,
                       arguments.piece, arguments.rounds)
        if "join" in cases:
            join_case(f"join of {arguments.piece} pieces", binaries, source, work,
                      arguments.piece, arguments.rounds)

        other = arguments.other_dir or "/dev/shm"
        if "cross" in cases and os.path.isdir(other) and \
                os.stat(other).st_dev != os.stat(work).st_dev:
            far = tempfile.mkdtemp(prefix="quarmel-bench-", dir=other)
            try:
                far_source = os.path.join(far, "scratch.bin")
                shutil.copyfile(source, far_source)
                split_case(f"split of a file on {other} into {work}", binaries, far_source, work,
                           arguments.piece, arguments.rounds)
            finally:
                shutil.rmtree(far)

        if "terminal" not in cases:
            pass
        elif shutil.which("tmux"):
            join_case("join on a terminal: the progress line's cost", binaries, source, work,
                      arguments.piece, arguments.rounds, terminal=True)
        else:
            print("\n(no tmux: the progress line's cost is not measured)")

        if "many" not in cases:
            return
        clean(work, set())
        small = os.path.join(work, "small.bin")
        make_scratch_file(small, 64 << 20)
        split_case("many pieces: 64 MiB into 256 pieces", binaries, small, work, "256K",
                   arguments.rounds)
        join_case("many pieces: 256 pieces into 64 MiB", binaries, small, work, "256K",
                  arguments.rounds)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
