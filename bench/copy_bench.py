#!/usr/bin/env python3
"""Times Quarmel's split and join side by side with coreutils and prints the figures.

Every command of a case runs once per round, in turn, each round starting with the next
one, so that the machine's noise falls on all of them alike; the table gives the median
wall time, the ratio to each other command, the peak resident memory and, where holes or
shared extents matter, the disk the outputs take. Every output is compared byte for byte
with the original once.

    bench/copy_bench.py [--size 2G] [--dir DIR] [--rounds 5] [--build build/release]
                        [--cases split,join,...] [--baseline DIR] [--shm-size 1G]

Cases:
  split, cold, join, cross, terminal, many  dense random data (--size) in DIR: a split,
                     a split whose source is read from its disk each time (its cached pages
                     dropped), a join, a split from another file system (--other-dir), the
                     console build's split and join against the plain build's on a tmux
                     terminal, and 256 pieces
  coldjoin           the join with the pieces' cached pages dropped before each run
  tiny               999 pieces of 1 KiB, split and joined against split and cat
  startup            what starting the program costs: 2 bytes split into pieces of 1b, and a
                     join of one piece of 1 byte, each run 100 times a round beside `true`;
                     with --baseline, a build linked the other way (QUARMEL_STATIC_RUNTIME)
  tmpfs              dense random data (--shm-size) split on --shm-dir into --shm-piece
                     pieces, where the split writes several pieces at once
  ssd                ext4 on a loop image in DIR whose device is marked non-rotational, as a
                     solid-state disk is: the split writes several pieces at once there
                     (--ssd-piece pieces)
  rotating           the same marked rotational, where the split writes one piece at a time
  wide999            999 MiB on --shm-dir split into 999 pieces of 1 MiB
                     tmpfs, ssd and wide999 also time bare_copy_threads.cc (compiled with $CXX
                     or c++), threads that only copy_file_range the pieces, at several thread
                     counts: the best of them is the yardstick of the split
  sparse             an 8 GiB file holding 64 MiB of data in three extents, one across a
                     piece boundary, in DIR; then a 2 GiB one on --shm-dir when memory allows
  reflink            XFS (reflink=1) and Btrfs loop images kept in DIR: a dense file split
                     and joined against split, cat and cp --reflink, with the data blocks
                     each command added to the file system
  throttled          ext4 on a loop image in DIR whose writes the block cgroup throttles to
                     --throttle bytes a second, as a USB stick writes: --throttled-size of
                     data split into --throttled-piece pieces and joined by the console
                     build on a pseudo-terminal this script answers, against cp && sync
                     and cat && sync; the time left its line shows at 25%, 50% and 75%
                     against the time that was really left (needs root and cgroup v1's
                     blkio.throttle.write_bps_device)

DIR (default: a temporary folder under the current directory, so on the current disk) takes
the scratch files and the loop images; both are removed at the end, and every loop device
is detached. The run ends with the targets: each ratio measured side by side in it, against
the limit it should stay within. --baseline names another build directory whose quarmex runs beside this one,
such as a build that writes one piece at a time. The peak memory column is the largest
resident size of any round.
"""

import argparse
import contextlib
import errno
import fcntl
import glob
import os
import pty
import re
import select
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

UNITS = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
MIB = 1 << 20
GIB = 1 << 30


def size_of(text):
    unit = UNITS.get(text[-1].lower())
    return int(text[:-1]) * unit if unit else int(text)


def timed(argv, cwd, stdout=None):
    """Runs argv to its end; returns (seconds, peak resident KiB). The processor time it
    took, user and system, is left in timed.cpu: on a loaded machine it tells the work done
    where the wall time also tells the waiting for a processor.

    GNU time measures the memory: a child forked from this interpreter would count the
    interpreter's pages until its exec.
    """
    with tempfile.NamedTemporaryFile("r") as figures:
        command = ["/usr/bin/time", "-f", "%U %S %M", "-o", figures.name, *argv]
        started = time.perf_counter()
        finished = subprocess.run(command, cwd=cwd, stdout=stdout or subprocess.DEVNULL)
        seconds = time.perf_counter() - started
        if finished.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)} in {cwd}")
        user, system, kib = figures.read().split()[-3:]
        timed.cpu = float(user) + float(system)
        return seconds, int(kib)


def make_scratch_file(path, size):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            block = os.urandom(min(left, 1 << 24))
            out.write(block)
            left -= len(block)


def make_sparse_file(path, size, extents):
    """A file of `size` bytes with random data at each (offset, length) and holes between."""
    with open(path, "wb") as out:
        out.truncate(size)
        for offset, length in extents:
            out.seek(offset)
            left = length
            while left > 0:
                block = os.urandom(min(left, 1 << 24))
                out.write(block)
                left -= len(block)


def clean(directory, keep):
    for name in os.listdir(directory):
        if name not in keep:
            path = os.path.join(directory, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def disk_use(paths):
    """Bytes of disk the files take, as du counts them."""
    return sum(os.stat(path).st_blocks * 512 for path in paths)


class Command:
    """One contender: how to run it, what it leaves, and how to check that.

    `usage`, where given, tells the disk taken by what the command left; `before` is called
    right before each timed run and its result handed to `usage`.
    """

    def __init__(self, label, run, check, usage=None, before=None):
        self.label, self.run, self.check = label, run, check
        self.usage, self.before = usage, before
        self.times, self.memory, self.disk, self.cpu = [], [], [], []


# Where and how much memory settle_memory() goes through before each timed run.
SETTLE = {"directory": None, "bytes": 0}


def settle_memory():
    """Takes and gives back SETTLE's bytes of tmpfs: on a virtual machine whose host takes
    back the memory the guest frees, every page a run takes that the host took back costs
    a fault on the host, which can triple a copy's time and falls on whichever command
    comes after a pause. A run after this finds freshly touched pages, as each run before
    it did."""
    if not SETTLE["bytes"]:
        return
    path = os.path.join(SETTLE["directory"], f"quarmel-bench-settle-{os.getpid()}")
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
    try:
        os.posix_fallocate(fd, 0, SETTLE["bytes"])
    finally:
        os.close(fd)
        os.unlink(path)


def run_case(title, commands, rounds, prepare):
    for round_number in range(rounds):
        # Each round starts with the next command, so that what the first run of a round
        # meets (a disk's own cache that the last round's runs left cold) falls on each.
        start = round_number % len(commands)
        for command in commands[start:] + commands[:start]:
            prepare()
            # Write-back of the last command's output must not fall on the next one.
            os.sync()
            settle_memory()
            state = command.before() if command.before else None
            timed.cpu = None
            seconds, kib = command.run()
            if timed.cpu is not None:
                command.cpu.append(timed.cpu)
            if round_number == 0:
                command.check()
            if command.usage:
                os.sync()
                command.disk.append(command.usage(state))
            command.times.append(seconds)
            command.memory.append(kib)
    print_case(title, commands)
    return {c.label: c for c in commands}


def print_case(title, commands):
    print(f"\n{title}")
    medians = [statistics.median(c.times) for c in commands]
    with_disk = any(c.usage for c in commands)
    header = f"  {'command':<62} {'median s':>9} {'cpu s':>7} {'peak MiB':>9}"
    if with_disk:
        header += f" {'disk MiB':>9}"
    header += "".join(f" {'/' + c.label.split()[0]:>10}" for c in commands[1:])
    print(header)
    for command, median in zip(commands, medians):
        cpu = f"{statistics.median(command.cpu):7.3f}" if command.cpu else " " * 7
        row = f"  {command.label:<62} {median:9.3f} {cpu} {max(command.memory) / 1024:9.1f}"
        if with_disk:
            row += f" {statistics.median(command.disk) / MIB:9.1f}" if command.disk else " " * 10
        row += "".join(f" {median / other:10.3f}" for other in medians[1:])
        print(row)
    sys.stdout.flush()


# ---- The targets: ratios measured side by side in this run, against their limits.

TARGETS = []


def median(command):
    return statistics.median(command.times)


def note_target(what, ratio, limit, cpu_ratio=None):
    """One target: `ratio` measured in this run, which should be at most `limit`, and the
    ratio of processor time beside it where there is one."""
    TARGETS.append((what, ratio, limit, cpu_ratio))


def cpu_ratio(ours, peer):
    if not ours.cpu or not peer.cpu or statistics.median(peer.cpu) == 0:
        return None
    return statistics.median(ours.cpu) / statistics.median(peer.cpu)


def print_targets():
    if not TARGETS:
        return
    print("\ntargets (time, or peak memory, against the peer; lower is better)")
    print(f"  {'what':<84} {'ratio':>7} {'at most':>8}  holds  {'cpu ratio':>9}")
    for what, ratio, limit, cpu in TARGETS:
        cpu_text = f"{cpu:9.3f}" if cpu is not None else ""
        print(f"  {what:<84} {ratio:7.3f} {limit:8.2f}  {'yes' if ratio <= limit else 'NO ':<5}"
              f"  {cpu_text}")
    sys.stdout.flush()


def bare_threads_program(work):
    """bare_copy_threads compiled into `work`, the yardstick of the wide split."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_copy_threads.cc")
    program = os.path.join(work, "bare_copy_threads")
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-pthread", "-o", program, source], check=True)
    return program


# How the bare threads that sync each piece they wrote are labelled.
SYNCED = ", each piece synced"


def thread_counts(pieces):
    """The thread counts the bare threads run with: the best of them is the yardstick."""
    cores = os.cpu_count() or 1
    return sorted({n for n in (2, 4, 8, cores, 16) if n <= max(pieces, 1)})


def command_of(results, prefix):
    """The command of a case whose label starts with `prefix`."""
    return next(c for label, c in results.items() if label.startswith(prefix))


def note_against(results, what, peer_prefix, limit):
    """The target of quarmex against the peer of the case that `peer_prefix` names."""
    ours, peer = command_of(results, "quarmex"), command_of(results, peer_prefix)
    note_target(what, median(ours) / median(peer), limit, cpu_ratio(ours, peer))


def note_against_both(results, what, peer, limit):
    """The targets against `peer` (cp or cat) and against it followed by sync of what it
    wrote, as the split and the join sync what they write."""
    note_against(results, f"{what}, against {peer}", peer, limit)
    note_against(results, f"{what}, against {peer} && sync", f"durable: {peer}", limit)


def note_against_bare_threads(results, what, limit, synced=False):
    """The target against the best of the bare threads, those that sync each piece or
    those that do not."""
    bare = [c for label, c in results.items()
            if label.startswith("bare_copy_threads") and label.endswith(SYNCED) == synced]
    best = min(bare, key=median)
    ours = command_of(results, "quarmex")
    note_target(f"{what} (best: {best.label.split(', ')[1]})", median(ours) / median(best), limit,
                cpu_ratio(ours, best))


def note_memory(results, what):
    """Peak memory of quarmex against cp's, each the largest of its rounds."""
    note_target(what, max(command_of(results, "quarmex").memory) /
                max(command_of(results, "cp").memory), 1.0)


def pieces_of(directory, stem):
    return sorted(glob.glob(os.path.join(directory, glob.escape(stem) + ".[0-9][0-9][0-9]")))


def data_ranges(fd, length):
    """The stretches of [0, length) that hold data; all of it where holes are not told."""
    ranges, at = [], 0
    while at < length:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:
                break
            return [(at, length)]
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), length)
        ranges.append((data, hole))
        at = hole
    return ranges


def same_region(piece, whole, offset):
    """Whether the file `piece` is the bytes of the open file `whole` from `offset` on.

    Only stretches that hold data in either are read: elsewhere both are holes, which read
    as zeros, so an 8 GiB file of 64 MiB data compares in a moment.
    """
    length = os.path.getsize(piece)
    if offset + length > os.fstat(whole).st_size:
        return False
    with open(piece, "rb") as part:
        stretches = data_ranges(part.fileno(), length)
        stretches += [(max(begin - offset, 0), min(end - offset, length))
                      for begin, end in data_ranges(whole, offset + length) if end > offset]
        for begin, end in stretches:
            for at in range(begin, end, 1 << 24):
                count = min(end - at, 1 << 24)
                if os.pread(part.fileno(), count, at) != os.pread(whole, count, offset + at):
                    return False
    return True


def same_as_joined(original, pieces):
    """Whether the pieces laid end to end are the original, byte for byte."""
    whole = os.open(original, os.O_RDONLY)
    try:
        offset = 0
        for piece in pieces:
            if not same_region(piece, whole, offset):
                return False
            offset += os.path.getsize(piece)
        return offset == os.fstat(whole).st_size
    finally:
        os.close(whole)


def expect(condition, what):
    if not condition:
        sys.exit(f"wrong output: {what}")


def drop_cached_pages(path):
    """Drops the page cache's copy of one file, so that the next read comes from its disk;
    other files, and other users of the machine, keep theirs."""
    fd = os.open(path, os.O_RDONLY)
    try:
        # Only written-out pages can be dropped.
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def split_case(title, binaries, source, work, piece_text, rounds, terminal=False,
               peer_cp=("cp",), usage=None, baseline=None, cold=False, bare_threads=None,
               synced_bare_threads=False, durable_split=False):
    """Splits `source` into `work`. With `durable_split`, split followed by sync of its
    pieces runs beside. With `synced_bare_threads`, the bare threads run also
    syncing each piece, as the split does, where that costs: on a disk. `usage(outputs, before)` tells what the outputs take,
    for the cases where holes or shared extents matter; with `cold` each command reads the
    source from its disk. On a terminal, the console build's split against the plain
    build's."""
    stem = os.path.basename(source)

    def split_check():
        expect(same_as_joined(source, pieces_of(work, stem)), f"pieces in {work}")

    def copy_check():
        expect(same_as_joined(source, [os.path.join(work, "copy")]), "copy")

    def pieces_usage(before):
        return usage(pieces_of(work, stem), before)

    def copy_usage(before):
        return usage([os.path.join(work, "copy")], before)

    before = getattr(usage, "before", None)
    measured = {"usage": pieces_usage, "before": before} if usage else {}
    measured_copy = {"usage": copy_usage, "before": before} if usage else {}
    commands = [
        Command(f"quarmex -s {stem} {piece_text}",
                lambda: timed([binaries["quarmex"], "-s", source, piece_text], work), split_check,
                **measured),
        Command(f"split -b {piece_text} -d -a 3 --numeric-suffixes=1",
                lambda: timed(["split", "-b", piece_text, "-d", "-a", "3",
                               "--numeric-suffixes=1", source, stem + "."], work), split_check,
                **measured),
        Command(f"{' '.join(peer_cp)} {stem} copy",
                lambda: timed([*peer_cp, source, "copy"], work), copy_check, **measured_copy),
        Command(f"durable: {' '.join(peer_cp)} {stem} copy && sync copy",
                lambda: timed(["sh", "-c", '"$@" copy && sync copy', "sh", *peer_cp, source],
                              work), copy_check, **measured_copy),
    ]
    if durable_split:
        commands.insert(2, Command(
            f"durable: split -b {piece_text} ... && sync of the pieces",
            lambda: timed(["sh", "-c", 'split -b "$0" -d -a 3 --numeric-suffixes=1 "$1" "$2" && '
                           'sync "$2"[0-9][0-9][0-9]', piece_text, source, stem + "."], work),
            split_check, **measured))
    if baseline:
        commands.insert(1, Command(
            f"baseline -s {stem} {piece_text}",
            lambda: timed([baseline, "-s", source, piece_text], work), split_check, **measured))
    if bare_threads:
        piece_bytes = size_of(piece_text)
        pieces = -(-os.path.getsize(source) // piece_bytes)
        commands += [
            Command(f"bare_copy_threads, {count} threads",
                    lambda count=count: timed([bare_threads, source, str(piece_bytes),
                                               str(count)], work), split_check)
            for count in thread_counts(pieces)]
        if synced_bare_threads:
            commands += [
                Command(f"bare_copy_threads, {count} threads{SYNCED}",
                        lambda count=count: timed([bare_threads, source, str(piece_bytes),
                                                   str(count), "sync"], work), split_check)
                for count in thread_counts(pieces)]
    screen = TmuxTerminal() if terminal else contextlib.nullcontext()
    if terminal:
        commands = [
            Command(f"{program} -s {stem} {piece_text} (on a tmux terminal)",
                    lambda program=program: screen.time_run(
                        [binaries[program], "-s", source, piece_text], work),
                    split_check, **measured)
            for program in ("quarmel", "quarmex")]

    def prepare():
        clean(work, {stem})
        if cold:
            drop_cached_pages(source)

    with screen:
        return run_case(title, commands, rounds, prepare)


def join_case(title, binaries, source, work, piece_text, rounds, terminal=False,
              peer_cp=("cp",), usage=None, baseline=None, cold=False):
    """Joins pieces of `source` made in `work` into work/out."""
    stem = os.path.basename(source)
    clean(work, {stem})
    timed([binaries["quarmex"], "-s", source, piece_text], work)
    pieces = pieces_of(work, stem)
    out = os.path.join(work, "out")

    def joined_check(name):
        return lambda: expect(same_as_joined(source, [os.path.join(out, name)]), name)

    def measured(name):
        if not usage:
            return {}
        return {"usage": lambda before: usage([os.path.join(out, name)], before),
                "before": getattr(usage, "before", None)}

    def cat_run():
        with open(os.path.join(out, "catted"), "wb") as sink:
            return timed(["cat", *pieces], out, stdout=sink)

    def durable_cat_run():
        with open(os.path.join(out, "catted"), "wb") as sink:
            return timed(["sh", "-c", 'cat "$@" && sync catted', "sh", *pieces], out, stdout=sink)

    listed = f"{os.path.basename(pieces[0])} ... {os.path.basename(pieces[-1])}"
    commands = [
        Command(f"quarmex -j {stem}.001",
                lambda: timed([binaries["quarmex"], "-j", pieces[0]], out), joined_check(stem),
                **measured(stem)),
        Command(f"cat {listed} > out", cat_run, joined_check("catted"), **measured("catted")),
        Command(f"durable: cat {listed} > out && sync out", durable_cat_run,
                joined_check("catted"), **measured("catted")),
        Command(f"{' '.join(peer_cp)} {stem} copy",
                lambda: timed([*peer_cp, source, "copy"], out), joined_check("copy"),
                **measured("copy")),
    ]
    if baseline:
        commands.insert(1, Command(
            f"baseline -j {stem}.001",
            lambda: timed([baseline, "-j", pieces[0]], out), joined_check(stem),
            **measured(stem)))
    screen = TmuxTerminal() if terminal else contextlib.nullcontext()
    if terminal:
        commands = [
            Command(f"quarmel -j {stem}.001 (on a tmux terminal)",
                    lambda: screen.time_run([binaries["quarmel"], "-j", pieces[0]], out),
                    joined_check(stem), **measured(stem)),
            Command(f"quarmex -j {stem}.001 (on a tmux terminal)",
                    lambda: screen.time_run([binaries["quarmex"], "-j", pieces[0]], out),
                    joined_check(stem), **measured(stem)),
        ]

    def prepare():
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        if cold:
            for piece in pieces:
                drop_cached_pages(piece)
            drop_cached_pages(source)

    with screen:
        return run_case(title, commands, rounds, prepare)


class TmuxTerminal:
    """One tmux terminal kept open for a whole case, as a person's terminal is, running the
    command lines handed to it one after another: no run shares the machine with a tmux
    server that is still starting."""

    def __enter__(self):
        self.control = tempfile.mkdtemp(prefix="quarmel-bench-tmux-")
        self.socket = os.path.join(self.control, "socket")
        self.commands = os.path.join(self.control, "commands")
        os.mkfifo(self.commands)
        loop = f'while IFS= read -r line < {self.commands}; do eval "$line"; done'
        # The terminal's shell stays in /, so that no file system it ran in is kept busy.
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-c",
                        "/", "-x", "100", "-y", "30", loop], check=True)
        return self

    def __exit__(self, *exception):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], check=False)
        shutil.rmtree(self.control)

    def time_run(self, argv, directory):
        """Times `argv` run in `directory` on this terminal."""
        result = os.path.join(self.control, "result")
        line = (f"(cd {shlex.quote(directory)} && {shlex.quote(sys.executable)} "
                f"{shlex.quote(os.path.abspath(__file__))} --time-one {shlex.quote(result)} "
                f"{' '.join(shlex.quote(word) for word in argv)})\n")
        with open(self.commands, "w") as commands:
            commands.write(line)
        deadline = time.monotonic() + 600
        while not os.path.exists(result):
            if time.monotonic() > deadline:
                sys.exit(f"no result on the terminal: {line}")
            time.sleep(0.01)
        with open(result) as figures:
            seconds, kib = figures.read().split()
        os.remove(result)
        return float(seconds), int(kib)


def time_one(result, argv):
    """Inside the terminal: run argv with the terminal as its standard output, note figures."""
    seconds, kib = timed(argv, os.getcwd(), stdout=sys.stdout)
    with open(result + ".part", "w") as out:
        out.write(f"{seconds} {kib}\n")
    os.rename(result + ".part", result)


# ---- Sparse files.

def sparse_extents(size):
    """64 MiB of data in three extents for a file of `size` (8 GiB or 2 GiB) cut into
    pieces of size / 8: one in the second piece, one across the middle piece boundary, one
    in the last piece, which then ends in a hole."""
    piece = size // 8
    return [(piece + piece // 4, 16 * MIB), (4 * piece - 16 * MIB, 32 * MIB),
            (7 * piece + piece // 4, 16 * MIB)]


def available_memory():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def sparse_cases(binaries, work, shm_dir, rounds, baseline):
    usage = disk_use_of
    for directory, size in ((work, 8 * GIB), (shm_dir, 2 * GIB)):
        if not directory:
            continue
        # The peers write every zero: a split and a cat of the tmpfs file take `size` each.
        if directory != work and available_memory() < 4 * size:
            print(f"\n(too little free memory for a {size >> 30} GiB sparse file on {directory})")
            continue
        place = work if directory == work else tempfile.mkdtemp(prefix="quarmel-bench-",
                                                                dir=directory)
        try:
            source = os.path.join(place, "sparse.img")
            make_sparse_file(source, size, sparse_extents(size))
            piece = f"{size // 8 >> 20}M"
            where = file_system_of(place)
            split_case(f"sparse {size >> 30} GiB holding 64 MiB, split into {piece} pieces "
                       f"({where})", binaries, source, place, piece, rounds, usage=usage,
                       baseline=baseline)
            joined = join_case(f"sparse {size >> 30} GiB holding 64 MiB, join of {piece} "
                               f"pieces ({where})", binaries, source, place, piece, rounds,
                               peer_cp=("cp", "--sparse=always"), usage=usage,
                               baseline=baseline)
            note_against(joined, f"sparse join, {size >> 30} GiB holding 64 MiB ({where}), "
                         f"against cp --sparse=always", "cp", 1.0)
            clean(place, set())
        finally:
            if place != work:
                shutil.rmtree(place)


def disk_use_of(paths, _before):
    return disk_use(paths)


def file_system_of(path):
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                           capture_output=True, text=True)
    # A file system mounted over another one there comes last.
    return found.stdout.split()[-1] if found.stdout.split() else "?"


# ---- File systems that share extents, on loop images.

class LoopMount:
    """A file system made on an image file in `directory` and mounted below it; removed,
    unmounted and detached on leaving, whatever happened."""

    def __init__(self, directory, kind, size, rotational=None):
        self.image = os.path.join(directory, f"{kind}.img")
        self.mount_point = os.path.join(directory, kind)
        self.kind, self.size, self.device = kind, size, None
        self.rotational = rotational

    def __enter__(self):
        with open(self.image, "wb") as image:
            image.truncate(self.size)
        try:
            self.device = subprocess.run(["losetup", "--find", "--show", self.image],
                                         check=True, capture_output=True,
                                         text=True).stdout.strip()
            make = {"xfs": ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"],
                    "btrfs": ["mkfs.btrfs", "-q", "-f"],
                    "ext4": ["mkfs.ext4", "-q", "-F"]}[self.kind]
            subprocess.run([*make, self.device], check=True, capture_output=True)
            if self.rotational is not None:
                # What the kernel, and so the split, is told of the device.
                flag = f"/sys/block/{os.path.basename(self.device)}/queue/rotational"
                with open(flag, "w") as out:
                    out.write(self.rotational)
            os.mkdir(self.mount_point)
            subprocess.run(["mount", self.device, self.mount_point], check=True)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exception):
        if os.path.ismount(self.mount_point):
            subprocess.run(["umount", self.mount_point], check=False)
        if self.device:
            subprocess.run(["losetup", "--detach", self.device], check=False)
        if os.path.isdir(self.mount_point):
            os.rmdir(self.mount_point)
        if os.path.exists(self.image):
            os.remove(self.image)


def settled_use(path):
    """Bytes in use on the file system of `path`, once freeing after a removal has ended."""
    last = None
    for _ in range(50):
        os.sync()
        figures = os.statvfs(path)
        used = (figures.f_blocks - figures.f_bfree) * figures.f_frsize
        if used == last:
            return used
        last = used
        time.sleep(0.1)
    return last


def reflink_cases(binaries, work, size_text, piece, rounds, baseline):
    size = size_of(size_text)
    for kind in ("xfs", "btrfs"):
        with LoopMount(work, kind, 4 * size + 2 * GIB) as mounted:
            place = os.path.join(mounted.mount_point, "work")
            os.mkdir(place)
            source = os.path.join(place, "scratch.bin")
            make_scratch_file(source, size)

            def new_blocks(_paths, before, where=place):
                return settled_use(where) - before

            new_blocks.before = lambda where=place: settled_use(where)
            split_case(f"{kind} with shared extents: {size_text} split into {piece} pieces",
                       binaries, source, place, piece, rounds, peer_cp=("cp", "--reflink"),
                       usage=new_blocks, baseline=baseline)
            joined = join_case(f"{kind} with shared extents: join of {piece} pieces", binaries,
                               source, place, piece, rounds, peer_cp=("cp", "--reflink"),
                               usage=new_blocks, baseline=baseline)
            if baseline:
                note_against(joined, f"{kind} clone join, against the baseline", "baseline",
                             1.05)
            note_target(f"{kind} clone join: new blocks, MiB",
                        statistics.median(command_of(joined, "quarmex").disk) / MIB, 1.0)
            if shutil.which("tmux"):
                join_case(f"{kind} with shared extents: join on a terminal", binaries, source,
                          place, piece, rounds, terminal=True, usage=new_blocks)
            print("  (disk MiB: data blocks the command added to the file system)")


# ---- Where the split writes several pieces at once, and where it cannot.

def tmpfs_case(binaries, shm_dir, size_text, piece, rounds, baseline, bare_threads):
    """A dense file split on tmpfs, where the split writes several pieces at once, beside
    bare threads of copy_file_range."""
    size = size_of(size_text)
    # The source, and the outputs of one command at a time.
    if available_memory() < 3 * size:
        print(f"\n(too little free memory for {size_text} on {shm_dir})")
        return
    place = tempfile.mkdtemp(prefix="quarmel-bench-", dir=shm_dir)
    try:
        source = os.path.join(place, "scratch.bin")
        make_scratch_file(source, size)
        split = split_case(f"{size_text} split into {piece} pieces ({file_system_of(place)})",
                           binaries, source, place, piece, rounds, baseline=baseline,
                           bare_threads=bare_threads)
        note_against_bare_threads(split, f"tmpfs split, {size_text} into {piece} pieces, "
                                  "against bare threads", 1.05)
        joined = join_case(f"join of {piece} pieces ({file_system_of(place)})", binaries, source,
                           place, piece, rounds, baseline=baseline)
        if baseline:
            note_against(split, "tmpfs split, against the baseline", "baseline", 1.02)
            note_against(joined, "tmpfs join, against the baseline", "baseline", 1.02)
    finally:
        shutil.rmtree(place)


@contextlib.contextmanager
def scratch_on_loop_image(work, size, rotational):
    """A folder on ext4 over a loop image in `work`, its device marked rotational ("1") or
    not ("0"), holding a scratch file of `size` bytes: yields the folder and the file."""
    with LoopMount(work, "ext4", 3 * size + GIB, rotational=rotational) as mounted:
        place = os.path.join(mounted.mount_point, "work")
        os.mkdir(place)
        source = os.path.join(place, "scratch.bin")
        make_scratch_file(source, size)
        yield place, source


def solid_state_case(binaries, work, size_text, piece, rounds, baseline, bare_threads):
    """ext4 on a loop image told it does not rotate, as a solid-state disk says: there the
    split writes several pieces at once. The image lies on DIR's disk."""
    with scratch_on_loop_image(work, size_of(size_text), rotational="0") as (place, source):
        split = split_case(f"ext4 on a loop device marked non-rotational: {size_text} split "
                           f"into {piece} pieces", binaries, source, place, piece, rounds,
                           baseline=baseline, bare_threads=bare_threads,
                           synced_bare_threads=True)
        note_against_bare_threads(split, f"non-rotational ext4 split, {size_text} into {piece} "
                                  "pieces, against bare threads", 1.05)
        note_against_bare_threads(split, f"the same against bare threads that sync each piece",
                                  1.05, synced=True)


def rotating_case(binaries, work, size_text, piece, rounds, baseline):
    """ext4 on a loop image told it rotates, as a spinning disk says: there the split writes
    one piece at a time, whatever else it writes in parallel. The image lies on DIR's disk."""
    with scratch_on_loop_image(work, size_of(size_text), rotational="1") as (place, source):
        split = split_case(f"ext4 on a loop device marked rotational: {size_text} split into "
                           f"{piece} pieces", binaries, source, place, piece, rounds,
                           baseline=baseline)
        if baseline:
            note_against(split, f"rotational ext4 split, {size_text} into {piece} pieces, "
                         "against the baseline", "baseline", 1.03)


def wide_999_case(binaries, shm_dir, rounds, baseline, bare_threads):
    """999 pieces of 1 MiB on tmpfs, where handing each piece to a worker counts most."""
    if available_memory() < 3 * 999 * MIB:
        print(f"\n(too little free memory for 999 MiB on {shm_dir})")
        return
    place = tempfile.mkdtemp(prefix="quarmel-bench-", dir=shm_dir)
    try:
        source = os.path.join(place, "scratch.bin")
        make_scratch_file(source, 999 * MIB)
        split = split_case(f"999 MiB split into 999 pieces of 1M ({file_system_of(place)})",
                           binaries, source, place, "1M", rounds, baseline=baseline,
                           bare_threads=bare_threads)
        note_against_bare_threads(split, "999-piece split, 1 MiB each on tmpfs, against bare "
                                  "threads", 1.05)
    finally:
        shutil.rmtree(place)


def tiny_pieces_case(binaries, work, rounds, baseline):
    """999 pieces of 1 KiB, where the calls per piece are all that counts."""
    clean(work, set())
    tiny = os.path.join(work, "tiny.bin")
    make_scratch_file(tiny, 999 * 1024)
    split = split_case("999 pieces: 999 KiB into pieces of 1K", binaries, tiny, work, "1K",
                       rounds, baseline=baseline, durable_split=True)
    where = file_system_of(work)
    note_against(split, f"{where} 999-piece split, 1 KiB each, against split", "split",
                 1.3 if where == "tmpfs" else 1.0)
    if where != "tmpfs":
        note_against(split, f"{where} 999-piece split, 1 KiB each, against split && sync",
                     "durable: split", 0.70)
    joined = join_case("999 pieces: 999 pieces of 1K into 999 KiB", binaries, tiny, work, "1K",
                       rounds, baseline=baseline)
    note_against(joined, f"{where} 999-piece join, 1 KiB each, against cat", "cat", 1.0)
    if where != "tmpfs":
        note_against(joined, f"{where} 999-piece join, 1 KiB each, against cat && sync",
                     "durable: cat", 0.85)


def spawned(argv, cwd, runs, between=None):
    """Runs argv `runs` times in turn; returns (median seconds of one run, peak resident
    KiB of one run under GNU time). Only the runs themselves are timed, not `between`."""
    times = []
    for _ in range(runs):
        if between:
            between()
        started = time.perf_counter()
        finished = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - started)
        if finished.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)} in {cwd}")
    if between:
        between()
    return statistics.median(times), timed(argv, cwd)[1]


def startup_case(binaries, work, rounds, baseline, runs=100):
    """What starting the program costs: a split of 2 bytes into pieces of 1 byte and a join
    of one piece of 1 byte, each run `runs` times a round, against `true`."""
    clean(work, set())
    two = os.path.join(work, "two.bin")
    with open(two, "wb") as out:
        out.write(b"ab")
    pieces = os.path.join(work, "pieces")
    os.mkdir(pieces)
    with open(os.path.join(pieces, "one.bin.001"), "wb") as out:
        out.write(b"a")
    out = os.path.join(work, "out")
    os.mkdir(out)
    joined = os.path.join(out, "one.bin")

    def remove_joined():
        with contextlib.suppress(FileNotFoundError):
            os.remove(joined)

    programs = [("quarmex", binaries["quarmex"])]
    if baseline:
        programs.append(("baseline", baseline))
    for operation in ("split", "join"):
        commands = []
        for label, program in programs:
            if operation == "split":
                commands.append(Command(
                    f"{label} -s two.bin 1b",
                    lambda p=program: spawned([p, "-s", two, "1b"], work, runs),
                    lambda: expect(same_as_joined(two, pieces_of(work, "two.bin")), "pieces")))
            else:
                commands.append(Command(
                    f"{label} -j one.bin.001",
                    lambda p=program: spawned([p, "-j", os.path.join(pieces, "one.bin.001")],
                                              out, runs, remove_joined),
                    lambda: None))
        commands.append(Command("true", lambda: spawned(["true"], work, runs), lambda: None))
        what = "2 bytes into 1b" if operation == "split" else "one piece of 1 byte"
        run_case(f"start-up: {operation} of {what}, median of {runs} runs a round", commands,
                 rounds, lambda: None)
        print("  in ms: " + ", ".join(f"{c.label.split()[0]} {statistics.median(c.times) * 1000:.3f}"
                                      for c in commands))


# ---- A device that writes at a USB stick's pace.

THROTTLE = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"


class ThrottledDevice:
    """Writes to `device` throttled to `rate` bytes a second by the block cgroup, for every
    writer, the kernel's own writing out included; lifted on leaving."""

    def __init__(self, device, rate):
        major_minor = os.stat(device).st_rdev
        self.key = f"{os.major(major_minor)}:{os.minor(major_minor)}"
        self.rate = rate

    def __enter__(self):
        with open(THROTTLE, "w") as rules:
            rules.write(f"{self.key} {self.rate}\n")
        return self

    def __exit__(self, *exception):
        with open(THROTTLE, "w") as rules:
            rules.write(f"{self.key} 0\n")


# The figures of a progress line: the whole operation's percentage, the rate and the time left.
LINE_FIGURES = re.compile(rb"(\d+)%\s+[\d.]+ MiB/s\s+(\d+):(\d\d):(\d\d) left")


def on_pseudo_terminal(argv, cwd):
    """Runs `argv` in `cwd` on a pseudo-terminal of 200 columns, answering its cursor
    questions; gives the wall time, when it wrote each figure of time left (seconds since
    the start, the overall percentage, the seconds left shown) and its exit status."""
    started = time.monotonic()
    child, master = pty.fork()
    if child == 0:
        os.chdir(cwd)
        os.environ["TERM"] = "xterm"
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    samples, pending = [], b""
    while True:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        now = time.monotonic() - started
        pending += data
        # Each question gets the answer of a cursor on row 40, at the first column.
        for _ in range(pending.count(b"\x1b[6n")):
            os.write(master, b"\x1b[40;1R")
        pending = pending.replace(b"\x1b[6n", b"")
        taken = 0
        for found in LINE_FIGURES.finditer(pending):
            hours, minutes, seconds = (int(found.group(i)) for i in (2, 3, 4))
            samples.append((now, int(found.group(1)), hours * 3600 + minutes * 60 + seconds))
            taken = found.end()
        # What may hold the start of figures not yet whole.
        pending = pending[taken:][-200:]
    _, status = os.waitpid(child, 0)
    os.close(master)
    return time.monotonic() - started, samples, os.waitstatus_to_exitcode(status)


def time_left_errors(seconds, samples):
    """At 25%, 50% and 75%: the first time left shown at or past that share, the time
    really left then, and how far off the first was, as a share of the second."""
    errors = {}
    for share in (25, 50, 75):
        shown = next(((at, left) for at, percent, left in samples if percent >= share), None)
        if shown:
            real = seconds - shown[0]
            errors[share] = (shown[1], real, abs(shown[1] - real) / real)
    return errors


def throttled_case(binaries, work, size_text, piece, rate_text, rounds, baseline_dir):
    """The split and the join onto a throttled loop device: their time, against cp && sync
    and cat && sync, and the time left their lines show against the time really left."""
    if not os.access(THROTTLE, os.W_OK):
        print(f"\n(no {THROTTLE} to write: nothing here can throttle a device, the throttled "
              "case is left out)")
        return
    size, rate = size_of(size_text), size_of(rate_text)
    source = os.path.join(work, "throttled.bin")
    make_scratch_file(source, size)
    pieces_place = os.path.join(work, "throttled-pieces")
    os.mkdir(pieces_place)
    timed([binaries["quarmex"], "-s", source, piece], pieces_place)
    first_piece = os.path.join(pieces_place, "throttled.bin.001")
    consoles = {"quarmel": binaries["quarmel"]}
    if baseline_dir and os.access(os.path.join(baseline_dir, "quarmel"), os.X_OK):
        consoles["baseline quarmel"] = os.path.abspath(os.path.join(baseline_dir, "quarmel"))
    with LoopMount(work, "ext4", 2 * size + GIB) as mounted, \
            ThrottledDevice(mounted.device, rate):
        place = os.path.join(mounted.mount_point, "work")
        os.mkdir(place)
        runs = []
        for label, program in consoles.items():
            runs.append((f"{label} -s throttled.bin {piece}", [program, "-s", source, piece]))
            runs.append((f"{label} -j throttled.bin.001", [program, "-j", first_piece]))
        peers = [(f"durable: cp throttled.bin copy && sync copy",
                  ["sh", "-c", 'cp "$1" copy && sync copy', "sh", source]),
                 (f"durable: cat the pieces > copy && sync copy",
                  ["sh", "-c", 'cat "$@" > copy && sync copy', "sh",
                   *pieces_of(pieces_place, "throttled.bin")])]
        figures = {label: [] for label, _ in runs + peers}
        errors = {label: [] for label, _ in runs}
        for round_number in range(rounds):
            every = runs + peers
            start = round_number % len(every)
            for label, argv in every[start:] + every[:start]:
                clean(place, set())
                os.sync()
                settle_memory()
                if label.startswith("durable:"):
                    seconds, _ = timed(argv, place)
                else:
                    seconds, samples, status = on_pseudo_terminal(argv, place)
                    expect(status == 0, f"{label} ended with {status}")
                    errors[label].append(time_left_errors(seconds, samples))
                figures[label].append(seconds)
        print(f"\n{size_text} onto ext4 on a loop device throttled to {rate_text}/s, "
              f"{piece} pieces, the console build on a pseudo-terminal")
        for label, times in figures.items():
            line = f"  {label:<56} {statistics.median(times):9.3f} s"
            for found in errors.get(label, []):
                shown = ", ".join(f"{share}%: {left} s shown, {real:.1f} s left ({off:.0%} off)"
                                  for share, (left, real, off) in found.items())
                line += f"\n      {shown or 'no time left shown'}"
            print(line)
        sys.stdout.flush()
        for label in (f"quarmel -s throttled.bin {piece}", "quarmel -j throttled.bin.001"):
            for share in (25, 50, 75):
                offs = [found[share][2] for found in errors[label] if share in found]
                note_target(f"throttled {label.split()[1]}: time left at {share}% against the "
                            "time really left, off by", max(offs) if offs else float("inf"), 0.10)
        for ours, peer in ((f"quarmel -s throttled.bin {piece}", peers[0][0]),
                           ("quarmel -j throttled.bin.001", peers[1][0])):
            note_target(f"throttled {ours.split()[1]} against {peer.split(': ')[1].split(' ')[0]}"
                        " && sync", statistics.median(figures[ours]) /
                        statistics.median(figures[peer]), 1.02)
        clean(place, set())
    shutil.rmtree(pieces_place)
    os.remove(source)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--time-one":
        return time_one(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="2G", help="scratch file size, such as 2G or 512M")
    parser.add_argument("--dir", help="where to work (default: a temporary folder here)")
    parser.add_argument("--other-dir", help="another file system for the cross-device split")
    parser.add_argument("--shm-dir", default="/dev/shm",
                        help="the tmpfs of the sparse case; empty for none")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default="build/release", help="where the programs are")
    parser.add_argument("--baseline", help="a build directory whose quarmex runs beside")
    parser.add_argument("--piece", default="256M", help="piece size of the main cases")
    parser.add_argument("--shm-size", default="1G", help="size of the tmpfs case's file")
    parser.add_argument("--shm-piece", default="64M", help="piece size of the tmpfs case")
    parser.add_argument("--ssd-piece", default="64M", help="piece size of the ssd case")
    parser.add_argument("--throttle", default="80M",
                        help="bytes a second the throttled case's device writes")
    parser.add_argument("--throttled-size", default="2G", help="size of the throttled case's file")
    parser.add_argument("--throttled-piece", default="512M",
                        help="piece size of the throttled case")
    parser.add_argument("--throttled-rounds", type=int, default=1,
                        help="rounds of the throttled case, whose runs take the device's time")
    parser.add_argument("--settle", default="0",
                        help="tmpfs bytes (in --shm-dir) taken and given back before each "
                             "timed run, such as 5G, for a virtual machine whose host takes "
                             "back freed memory; 0 for none")
    parser.add_argument("--cases",
                        default="split,cold,join,coldjoin,cross,terminal,many,tiny,startup,tmpfs,"
                                "ssd,rotating,wide999,sparse,reflink,throttled",
                        help="which cases to run, of split,cold,join,coldjoin,cross,terminal,"
                             "many,tiny,startup,tmpfs,ssd,rotating,wide999,sparse,reflink,"
                             "throttled")
    arguments = parser.parse_args()

    SETTLE.update(directory=arguments.shm_dir or "/dev/shm", bytes=size_of(arguments.settle))
    binaries = {name: os.path.abspath(os.path.join(arguments.build, name))
                for name in ("quarmel", "quarmex")}
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build with `cmake --workflow --preset release` first")
    baseline = os.path.abspath(os.path.join(arguments.baseline, "quarmex")) \
        if arguments.baseline else None

    base = os.path.abspath(arguments.dir or os.getcwd())
    work = tempfile.mkdtemp(prefix="quarmel-bench-", dir=base)
    cases = set(arguments.cases.split(","))
    try:
        size = size_of(arguments.size)
        print(f"in {work}, {arguments.rounds} rounds, warm cache")
        if "sparse" in cases:
            sparse_cases(binaries, work, arguments.shm_dir, arguments.rounds, baseline)
        if "reflink" in cases:
            reflink_cases(binaries, work, arguments.size, arguments.piece, arguments.rounds,
                          baseline)
        bare_threads = bare_threads_program(work) if cases & {"tmpfs", "ssd", "wide999"} \
            else None
        if "tmpfs" in cases and arguments.shm_dir:
            tmpfs_case(binaries, arguments.shm_dir, arguments.shm_size, arguments.shm_piece,
                       arguments.rounds, baseline, bare_threads)
        if "ssd" in cases:
            solid_state_case(binaries, work, arguments.size, arguments.ssd_piece,
                             arguments.rounds, baseline, bare_threads)
        if "rotating" in cases:
            rotating_case(binaries, work, arguments.size, arguments.ssd_piece, arguments.rounds,
                          baseline)
        if "wide999" in cases and arguments.shm_dir:
            wide_999_case(binaries, arguments.shm_dir, arguments.rounds, baseline, bare_threads)
        if "tiny" in cases:
            tiny_pieces_case(binaries, work, arguments.rounds, baseline)
        if "throttled" in cases:
            throttled_case(binaries, work, arguments.throttled_size, arguments.throttled_piece,
                           arguments.throttle, arguments.throttled_rounds, arguments.baseline)
        if "startup" in cases:
            startup_case(binaries, work, arguments.rounds, baseline)
        if not cases & {"split", "cold", "join", "coldjoin", "cross", "terminal", "many"}:
            return
        clean(work, set())
        source = os.path.join(work, "scratch.bin")
        make_scratch_file(source, size)
        print(f"\n{size} bytes of random data")
        where = file_system_of(work)
        if "split" in cases:
            split = split_case(f"split into {arguments.piece} pieces ({where})", binaries,
                               source, work, arguments.piece, arguments.rounds,
                               baseline=baseline)
            note_against(split, f"{where} split, against cp", "cp", 0.80)
            note_against(split, f"{where} split, against cp && sync", "durable: cp",
                         0.50 if size >= 8 * GIB else 0.40)
            if baseline:
                note_against(split, f"{where} split, against the baseline", "baseline", 1.02)
            note_memory(split, f"{where} split, peak memory against cp's")
        if "cold" in cases:
            split = split_case(f"split into {arguments.piece} pieces, the source read from its "
                               f"disk ({where})", binaries, source, work, arguments.piece,
                               arguments.rounds, baseline=baseline, cold=True)
            note_against(split, f"{where} split, the source read from its disk, against cp",
                         "cp", 0.85)
            note_against(split, f"{where} split, the source read from its disk, against cp && "
                         "sync", "durable: cp", 0.75)
        if "join" in cases:
            joined = join_case(f"join of {arguments.piece} pieces ({where})", binaries, source,
                               work, arguments.piece, arguments.rounds, baseline=baseline)
            note_against_both(joined, f"{where} join", "cat", 0.85)
            if baseline:
                note_against(joined, f"{where} join, against the baseline", "baseline", 1.02)
            note_memory(joined, f"{where} join, peak memory against cp's")
        if "coldjoin" in cases:
            joined = join_case(f"join of {arguments.piece} pieces, the pieces read from their "
                               f"disk ({where})", binaries, source, work, arguments.piece,
                               arguments.rounds, baseline=baseline, cold=True)
            note_against_both(joined, f"{where} join, the pieces read from their disk", "cat",
                              0.85)

        other = arguments.other_dir or "/dev/shm"
        if "cross" in cases and os.path.isdir(other) and \
                os.stat(other).st_dev != os.stat(work).st_dev:
            far = tempfile.mkdtemp(prefix="quarmel-bench-", dir=other)
            try:
                far_source = os.path.join(far, "scratch.bin")
                shutil.copyfile(source, far_source)
                split_case(f"split of a file on {other} into {work}", binaries, far_source, work,
                           arguments.piece, arguments.rounds, baseline=baseline)
            finally:
                shutil.rmtree(far)

        if "terminal" not in cases:
            pass
        elif shutil.which("tmux"):
            split_case("split on a terminal: the progress line's cost", binaries, source, work,
                       arguments.piece, arguments.rounds, terminal=True)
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
                   arguments.rounds, baseline=baseline)
        join_case("many pieces: 256 pieces into 64 MiB", binaries, small, work, "256K",
                  arguments.rounds, baseline=baseline)
    finally:
        print_targets()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
