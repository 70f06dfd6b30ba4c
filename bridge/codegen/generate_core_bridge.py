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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_schema import read_schema, write_if_changed  # noqa: E402

HEADER = "// Generated from bridge/schema/bridge.schema; do not edit.\n"

SCALARS = {
    "bool": ("bool", " = false"),
    "u8": ("std::uint8_t", " = 0"),
    "i32": ("std::int32_t", " = 0"),
    "u32": ("std::uint32_t", " = 0"),
    "i64": ("std::int64_t", " = 0"),
    "string": ("std::string", "{}"),
    "bytes": ("Bytes", "{}"),
}


class Types:
    def __init__(self, schema):
        self.records = schema.records
        self.enums = schema.enums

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
        # Every member has a default, so a record built by name leaves a part it does not name
        # empty instead of warning: a new part costs no edit where records are built.
        return "{}"


def records_header(schema, types):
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
            out.append(f"    {types.cpp(t)} {field}{types.default(t)};\n")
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


def dispatch_table(schema, types):
    out = [HEADER, "// One FunctionSpec per function, in id order; included inside the table's braces.\n"]
    for number, name, params, _ in sorted(schema.functions):
        param_types = ", ".join(types.cpp(t) for _, t in params)
        decl = ", ".join(f"{types.cpp(t)}& {p}" for p, t in params)
        args = ", ".join(f"std::move({p})" for p, _ in params)
        out.append(f'{{{number}, "{name}", [](Reader& r) {{\n'
                   f"     return decode_call<{param_types}>(r, []({decl}) {{\n"
                   f"         return reply_of([&] {{ return {name}({args}); }});\n"
                   "     });\n"
                   " }},\n")
    return "".join(out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    schema = read_schema(sys.argv[1])
    types = Types(schema)
    base = os.path.join(sys.argv[2], "tessarn", "bridge")
    write_if_changed(os.path.join(base, "records.gen.h"), records_header(schema, types))
    write_if_changed(os.path.join(base, "dispatch_table.gen.inc"), dispatch_table(schema, types))


if __name__ == "__main__":
    main()
