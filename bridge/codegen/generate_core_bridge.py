#!/usr/bin/env python3
"""Writes the core side's bridge records and dispatch table from the bridge schema.

Usage: generate_core_bridge.py SCHEMA OUTDIR

OUTDIR/tessarn/bridge/records.gen.h holds one struct per record, its fields in schema order (the
wire order) with tie() for the codec; OUTDIR/tessarn/bridge/dispatch_table.gen.inc holds one
FunctionSpec per function, which decodes the parameters in schema order and calls the function
of the same name (the dispatcher declares the few whose C++ form differs). Files are rewritten
only when their content changes.
"""
import os
import re
import sys

HEADER = "// Generated from bridge/schema/bridge.schema; do not edit.\n"

SCALARS = {
    "bool": ("bool", " = false"),
    "u8": ("std::uint8_t", " = 0"),
    "i32": ("std::int32_t", " = 0"),
    "u32": ("std::uint32_t", " = 0"),
    "i64": ("std::int64_t", " = 0"),
    "string": ("std::string", ""),
    "bytes": ("Bytes", ""),
}


def pairs(body, delimiter, separator):
    for item in body.split(delimiter):
        if item.strip():
            left, right = item.split(separator, 1)
            yield left.strip(), right.strip()


class Schema:
    def __init__(self, text):
        self.records = {}  # name -> [(field, type)]
        self.comments = {}  # name -> comment lines written just above it
        self.aliases = {}  # name -> record it repeats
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
        self.enums = {m.group(1) for m in re.finditer(r"enum\s+(\w+)\s*\{", plain)}
        self.functions = []  # (id, name, [(param, type)])
        for m in re.finditer(r"function\s+(\d+)\s+(\w+)\s*\(([^)]*)\)\s*->\s*([\w<>]+)", plain):
            params = [(p, t.replace(" ", "")) for p, t in pairs(m.group(3), ",", ":")]
            self.functions.append((int(m.group(1)), m.group(2), params))
        # The dispatcher finds a function at position id - 1: ids must run 1, 2, 3 ... in order.
        ids = [f[0] for f in self.functions]
        if ids != list(range(1, len(ids) + 1)):
            sys.exit(f"bridge schema: function ids must run from 1 without gaps, in order; got {ids}")

    def cpp(self, t):
        if t in SCALARS:
            return SCALARS[t][0]
        if t in self.records or t in self.enums:
            return t
        m = re.fullmatch(r"(list|optional)<(.+)>", t)
        if m:
            wrapper = "std::vector" if m.group(1) == "list" else "std::optional"
            return f"{wrapper}<{self.cpp(m.group(2))}>"
        raise SystemExit(f"bridge schema: no core form for the type {t}")

    def default(self, t):
        if t in SCALARS:
            return SCALARS[t][1]
        if t in self.enums:
            return f" = {t}::Other"
        return ""


def records_header(schema):
    out = [HEADER, "#pragma once\n", "#include <cstdint>\n#include <optional>\n#include <string>\n",
           "#include <string_view>\n#include <tuple>\n#include <vector>\n\n", '#include "tessarn/bridge/runtime.h"\n',
           '#include "tessarn/bridge/wire.h"\n\n', "namespace tessarn::bridge {\n"]
    for name in schema.order:
        out.append("\n")
        out.extend(f"// {line}\n" for line in schema.comments[name])
        if name in schema.aliases:
            out.append(f"using {name} = {schema.aliases[name]};\n")
            continue
        fields = schema.records[name]
        out.append(f"struct {name} {{\n")
        for field, t in fields:
            out.append(f"    {schema.cpp(t)} {field}{schema.default(t)};\n")
        texts = [field for field, t in fields if t == "string"]
        if texts:
            out.append("\n    // The text field of this name; none when the record has no such text.\n")
            for const in ("", "const "):
                out.append(f"    {const}std::string* text_field(std::string_view field) {const}{{\n")
                for field in texts:
                    out.append(f'        if (field == "{field}") return &{field};\n')
                out.append("        return nullptr;\n    }\n")
        names = ", ".join(field for field, _ in fields)
        out.append(f"\n    auto tie() {{ return std::tie({names}); }}\n")
        out.append(f"    auto tie() const {{ return std::tie({names}); }}\n")
        out.append(f"    bool operator==(const {name}&) const = default;\n}};\n")
    out.append("\n}  // namespace tessarn::bridge\n")
    return "".join(out)


def dispatch_table(schema):
    out = [HEADER, "// One FunctionSpec per function, in id order; included inside the table's braces.\n"]
    for number, name, params in sorted(schema.functions):
        types = ", ".join(schema.cpp(t) for _, t in params)
        decl = ", ".join(f"{schema.cpp(t)}& {p}" for p, t in params)
        args = ", ".join(f"std::move({p})" for p, _ in params)
        out.append(f'{{{number}, "{name}", [](Reader& r) {{\n'
                   f"     return decode_call<{types}>(r, []({decl}) {{\n"
                   f"         return reply_of([&] {{ return {name}({args}); }});\n"
                   "     });\n"
                   " }},\n")
    return "".join(out)


def write_if_changed(path, content):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = Schema(f.read())
    base = os.path.join(sys.argv[2], "tessarn", "bridge")
    write_if_changed(os.path.join(base, "records.gen.h"), records_header(schema))
    write_if_changed(os.path.join(base, "dispatch_table.gen.inc"), dispatch_table(schema))


if __name__ == "__main__":
    main()
