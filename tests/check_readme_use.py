"""Follows the README's "Use" section word for word in a fresh clone and a fresh venv.

Every code block of the section runs in order, in one shell, from the clone's top
folder: shell blocks as they stand, Python blocks through the venv's python. The
Debian package line is checked instead of run when every package it names is
installed already (it needs root and the network otherwise). The clone is made
from the committed state of the repository this script is in.

    python3 tests/check_readme_use.py        (make check-readme; takes a few minutes)
"""

import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUTPUTS = ("example_cnn.ovm", "example_cnn_onnx.ovm", "example_cnn_nnef.ovm", "small_keras.ovm")


def use_section(text):
    start = text.index("\n## Use\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(section):
    """The indented code blocks, each as its list of lines, in order."""
    blocks, current = [], None
    for line in section.splitlines():
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip() == "" and current is not None:
            current.append("")
        else:
            current = None
    return [[l for l in b if l] for b in blocks]


def apt_line(line):
    words = shlex.split(line)
    if words[:3] != ["sudo", "apt-get", "install"]:
        return None
    missing = [p for p in words[3:] if not p.startswith("-") and
               subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if not missing:
        return "echo 'Debian packages installed already'"
    return line if os.geteuid() != 0 else line.removeprefix("sudo ")


def script(blocks):
    out = ["set -euxo pipefail"]
    for block in blocks:
        if block[0].startswith(("from ", "import ")):
            out += ["python - <<'PYTHON'", *block, "PYTHON"]
            continue
        for line in block:
            out.append(apt_line(line) or line)
    return "\n".join(out) + "\n"


def main():
    blocks = code_blocks(use_section((ROOT / "README.md").read_text()))
    if len(blocks) < 4:
        sys.exit("the Use section has %d code blocks, expected install, venv, convert and Python" % len(blocks))
    with tempfile.TemporaryDirectory(prefix="readme-use-") as tmp:
        clone = pathlib.Path(tmp) / "clone"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "ORVANE_OVM_EXT_DIR")}
        text = script(blocks)
        print(text)
        proc = subprocess.run(["bash", "-c", text], cwd=clone, env=env)
        if proc.returncode != 0:
            sys.exit("the Use section failed (exit %d)" % proc.returncode)
        for name in OUTPUTS:
            data = (clone / name).read_bytes()
            if data[4:8] != b"OVMx":
                sys.exit("%s is not an OVM file" % name)
    print("README Use section: every step passed")


if __name__ == "__main__":
    main()
