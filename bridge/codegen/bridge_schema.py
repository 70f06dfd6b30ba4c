"""Reads bridge/schema/bridge.schema for both generators (the core side's and the UI side's), so
the two cannot read one file differently.

The schema: `record Name { field: type; ... }` or `record Name = Other;` (a comment block just
above a record is kept), `enum Name { member = number; ... }` (needs `other = 0`, which a number
the reader does not know decodes as), `reply { ... 1: error(Record) ... }` and
`function N name(param: type, ...) -> type`, numbered from 1 without gaps. `#` starts a comment.
"""
import os
import re
import sys


def pairs(body, delimiter, separator):
    """The non-empty items of `body` split at `delimiter`, each as two stripped halves."""
    for item in body.split(delimiter):
        if item.strip():
            left, right = item.split(separator, 1)
            yield left.strip(), right.strip()


class Schema:
    def __init__(self, text):
        self.records = {}   # name -> [(field, type)]
        self.comments = {}  # name -> comment lines written just above it
        self.aliases = {}   # name -> record it repeats
        self.order = []
        for m in re.finditer(r"((?:[ \t]*#[^\n]*\n)*)record\s+(\w+)\s*(?:\{([^}]*)\}|=\s*(\w+)\s*;)",
                             text):
            comment, name, body, alias = m.groups()
            self.comments[name] = [line.strip()[1:].strip() for line in comment.splitlines()
                                   if line.strip()]
            if alias:
                self.aliases[name] = alias
                fields = list(self.records[alias])
            else:
                body = re.sub(r"#[^\n]*", "", body)
                fields = [(f, t.replace(" ", "")) for f, t in pairs(body, ";", ":")]
            self.records[name] = fields
            self.order.append(name)

        plain = re.sub(r"#[^\n]*", "", text)
        self.enums = {}  # name -> [(member, number)]
        for m in re.finditer(r"enum\s+(\w+)\s*\{([^}]*)\}", plain):
            members = [(member, int(number)) for member, number in pairs(m.group(2), ";", "=")]
            if ("other", 0) not in members:
                sys.exit(f"bridge schema: enum {m.group(1)} needs the member other = 0, "
                         "which a number this side does not know decodes as")
            self.enums[m.group(1)] = members

        m = re.search(r"reply\s*\{[^}]*\b1\s*:\s*error\((\w+)\)", plain)
        if not m or m.group(1) not in self.records:
            sys.exit("bridge schema: the reply's status 1 must carry one record")
        self.error_payload = m.group(1)

        self.functions = []  # (id, name, [(param, type)], result)
        for m in re.finditer(r"function\s+(\d+)\s+(\w+)\s*\(([^)]*)\)\s*->\s*([\w<>]+)", plain):
            params = [(p, t.replace(" ", "")) for p, t in pairs(m.group(3), ",", ":")]
            self.functions.append((int(m.group(1)), m.group(2), params, m.group(4)))
        # Both dispatchers find a function at position id - 1.
        ids = [f[0] for f in self.functions]
        if ids != list(range(1, len(ids) + 1)):
            sys.exit(f"bridge schema: function ids must run from 1 without gaps, in order; got {ids}")


def read_schema(path):
    with open(path, encoding="utf-8") as f:
        return Schema(f.read())


def write_if_changed(path, content):
    """Rewrites `path` only when its content changes, so that nothing rebuilds for nothing."""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
