"""The record keys every reader, pass and the writer share are named once, in
src/core/keys.h: a record read or written under a literal key name is a place
that can drift from the others without the compiler noticing."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS_H = os.path.join(ROOT, "src", "core", "keys.h")


def record_keys():
    text = open(KEYS_H).read()
    return re.findall(r'inline constexpr char (\w+)\[\] = "(\w+)";', text)


def test_keys_are_named_as_they_read():
    found = record_keys()
    assert len(found) > 20
    assert all(name == value for name, value in found)


def test_no_record_is_read_or_written_under_a_literal_key():
    names = "|".join(value for _, value in record_keys())
    # A record lookup or store, or an entry of a record's initializer, under a literal key.
    use = re.compile(r'\.(?:at|set|find|contains|erase)\(\s*"(?:' + names + r')"\s*[,)]'
                     r'|\{\s*"(?:op|output_shape|datatype|format|np_tensor)"\s*,')
    offenders = []
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if not name.endswith((".cc", ".h")):
                continue
            path = os.path.join(folder, name)
            for number, line in enumerate(open(path, encoding="utf-8"), 1):
                code = line.split("//", 1)[0]
                if use.search(code):
                    offenders.append(f"{os.path.relpath(path, ROOT)}:{number}: {line.strip()}")
    assert not offenders, "record keys written as literals instead of core/keys.h names:\n" + "\n".join(offenders)
