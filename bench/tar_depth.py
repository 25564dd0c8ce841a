"""How the cost of extracting a tar archive grows with the depth of its folders.
Each case is an archive of n nested folders (each one a member, "d", "d/d", ...),
so the archive's names hold about n * n bytes; it is extracted again beside the
first extraction, then into a new folder. Time per KiB of names should stay flat
as n grows: the path and link checks are linear in the archive's size. A second
table takes two sibling folders n deep and files that alternate between them, up
to the member bound: each member's folder is opened afresh, in one call.

    .venv/bin/python bench/tar_depth.py [--sizes 250 500 1000 2000] [--repeat 3]
"""

import argparse
import contextlib
import io
import os
import subprocess
import tarfile
import tempfile
import time

from orvane_ovm.optimizer import OrvaneOptimizer


def nested(path, n):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        name = ""
        for _ in range(n):
            name = name + "/d" if name else "d"
            info = tarfile.TarInfo(name)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
            # A link up at every level: the links are judged too.
            link = tarfile.TarInfo(name + "/up")
            link.type, link.linkname = tarfile.SYMTYPE, ".."
            tar.addfile(link)
    with open(path, "wb") as f:
        f.write(buffer.getvalue())
    return n * n


def siblings(path, n, members=10000):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        deep = ["/".join([top] * n) for top in "ab"]
        for k in range(members - 2 * n):
            tar.addfile(tarfile.TarInfo("%s/f%d" % (deep[k % 2], k)))
    with open(path, "wb") as f:
        f.write(buffer.getvalue())
    return len(buffer.getvalue())


def extract(path):
    optimizer = OrvaneOptimizer.__new__(OrvaneOptimizer)
    started = time.perf_counter()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            OrvaneOptimizer.clean_filename(optimizer, path)
    except ValueError:  # no saved_model.pb: the extraction itself is done
        pass
    return time.perf_counter() - started


def remove(path):
    # Deeper than Python's recursion limit lets shutil.rmtree go.
    subprocess.run(["rm", "-rf", path], check=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=int, nargs="+", default=[250, 500, 1000, 2000])
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    print("%8s %14s %14s %18s" % ("depth", "new folder s", "again s", "us per KiB names"))
    for n in a.sizes:
        work = tempfile.mkdtemp(prefix="tar-depth-")
        try:
            archive = os.path.join(work, "model.tar")
            names = nested(archive, n)
            fresh, again = [], []
            for _ in range(a.repeat):
                fresh.append(extract(archive))
                again.append(extract(archive))
                remove(os.path.join(work, "model"))
            best = min(fresh)
            print("%8d %14.3f %14.3f %18.1f" % (n, best, min(again), best / (names / 1024) * 1e6))
        finally:
            remove(work)
    print("%8s %14s %18s" % ("depth", "siblings s", "us per KiB tar"))
    for n in a.sizes:
        work = tempfile.mkdtemp(prefix="tar-depth-")
        try:
            archive = os.path.join(work, "model.tar")
            size = siblings(archive, n)
            times = []
            for _ in range(a.repeat):
                times.append(extract(archive))
                remove(os.path.join(work, "model"))
            print("%8d %14.3f %18.1f" % (n, min(times), min(times) / (size / 1024) * 1e6))
        finally:
            remove(work)


if __name__ == "__main__":
    main()
