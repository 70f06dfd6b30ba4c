#!/usr/bin/env python3
"""Writes the UI-side records, codec and call wrappers from the bridge schema.

Usage: generate_bindings.py SCHEMA CONF OUTDIR

The records, their encoders and decoders and the order in which every call encodes its
arguments all come from the schema, the same file the core's content hash is taken from, so
the two sides cannot disagree on a layout or an argument order. The named argument order of
the UI functions comes from CONF and is checked to name exactly the schema's parameters.
Files are rewritten only when their content changes.
"""
import os
import re
import sys

# The schema's reader is shared with the core side's generator.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "bridge", "codegen"))
from bridge_schema import read_schema, write_if_changed  # noqa: E402

HEADER = "// Generated from bridge/schema/bridge.schema and app/bridge/bindings.conf; do not edit.\n"


def camel(name):
    head, *rest = name.split("_")
    return head + "".join(part.capitalize() for part in rest)


def pascal(name):
    return "".join(part.capitalize() for part in name.split("_"))


def inner(type_, wrapper):
    m = re.fullmatch(wrapper + r"<(.+)>", type_)
    return m.group(1) if m else None


SCALARS = {
    "bool": ("bool", "Bool"),
    "u8": ("quint8", "U8"),
    "i32": ("qint32", "I32"),
    "u32": ("quint32", "U32"),
    "i64": ("qint64", "I64"),
    "string": ("QString", "String"),
    "bytes": ("QByteArray", "Bytes"),
}


def lower_first(name):
    return name[0].lower() + name[1:]


class Types:
    def __init__(self, schema):
        self.records = schema.records
        self.enums = schema.enums

    def form(self, t):
        """(C++ type, writer call with {v} for the value, reader expression) of a schema type."""
        if t in SCALARS:
            cpp, name = SCALARS[t]
            return cpp, f"w.write{name}({{v}});", f"r.read{name}()"
        if t in self.records:
            return t, "encode(w, {v});", f"decode<{t}>(r)"
        if t in self.enums:
            return (t, "w.writeU32(static_cast<quint32>({v}));",
                    f"{lower_first(t)}FromWire(r.readU32())")
        item = inner(t, "list")
        if item == "string":
            return "QStringList", "w.writeStringList({v});", "r.readStringList()"
        if item in self.records:
            return f"QList<{item}>", "encodeList(w, {v});", f"decodeList<{item}>(r)"
        item = inner(t, "optional")
        if item in ("string", "bytes"):
            cpp, name = SCALARS[item]
            return (f"std::optional<{cpp}>", f"w.writeOptional{name}({{v}});",
                    f"r.readOptional{name}()")
        raise SystemExit(f"bridge schema: no UI-side form for the type {t}")

    def cpp(self, t):
        return "void" if t == "void" else self.form(t)[0]

    def write(self, t, value):
        return self.form(t)[1].format(v=value)

    def read(self, t):
        return self.form(t)[2]

    def by_value(self, t):
        return t in ("bool", "u8", "i32", "u32", "i64") or t in self.enums

    def param(self, t, name):
        cpp = self.cpp(t)
        return f"{cpp} {name}" if self.by_value(t) else f"const {cpp}& {name}"

    def default(self, t):
        if t in self.enums:
            return f" = {t}::Other"
        # Every member has a default, so a record built by name leaves what it does not name empty.
        return " = false" if t == "bool" else (" = 0" if self.by_value(t) else "{}")


def read_conf(path, schema):
    conf = {"order": {}, "omit": set(), "no_error_decoder": set(), "internal": set(), "copy": []}
    known = {name: [p for p, _ in params] for _, name, params, _ in schema.functions}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, rest = line.split(None, 1)
            if key == "order":
                m = re.fullmatch(r"(\w+)\s*\(([^)]*)\)", rest)
                name, names = m.group(1), [n.strip() for n in m.group(2).split(",")]
                if name not in known or sorted(names) != sorted(known[name]):
                    raise SystemExit(f"bindings.conf: {name}({', '.join(names)}) does not name "
                                     "the schema's parameters")
                conf["order"][name] = names
            elif key in ("omit", "no_error_decoder", "internal"):
                for name in rest.split():
                    if name not in known:
                        raise SystemExit(f"bindings.conf: no function {name} in the schema")
                    conf[key].add(name)
            elif key == "copy":
                m = re.fullmatch(r"(\w+)\s+from\s+(\w+)", rest)
                if not m or not {m.group(1), m.group(2)} <= set(schema.records):
                    raise SystemExit(f"bindings.conf: copy {rest} does not name two records")
                target, source = m.groups()
                shared = set(schema.records[target]) & set(schema.records[source])
                if not shared:
                    raise SystemExit(f"bindings.conf: {target} and {source} share no field")
                conf["copy"].append((target, source))
            else:
                raise SystemExit(f"bindings.conf: unknown line {line!r}")
    return conf


def enums_header(schema):
    out = [HEADER, "#pragma once\n\n// Included by bridge/errors.h and bridge/records.h.\n\n#include <QHashFunctions>\n\nnamespace tessarn::app {\n"]
    for name, members in schema.enums.items():
        out.append(f"\nenum class {name} : quint32 {{\n")
        out += [f"    {pascal(member)} = {number},\n" for member, number in members]
        out.append("};\n")
        out.append(f"\n// A number off the wire; one this side does not know is Other.\n"
                   f"inline {name} {lower_first(name)}FromWire(quint32 number) {{\n"
                   "    switch (number) {\n")
        out += [f"        case {number}: return {name}::{pascal(member)};\n"
                for member, number in members]
        out.append(f"        default: return {name}::Other;\n    }}\n}}\n")
        out.append(f"\n// The schema's name of a value.\ninline const char* {lower_first(name)}Name"
                   f"({name} value) {{\n    switch (value) {{\n")
        out += [f"        case {name}::{pascal(member)}: return \"{member}\";\n"
                for member, _ in members]
        out.append("    }\n    return \"other\";\n}\n")
        out.append(f"\ninline size_t qHash({name} value, size_t seed = 0) {{\n"
                   "    return ::qHash(static_cast<quint32>(value), seed);\n}\n")
    out.append("\n}  // namespace tessarn::app\n")
    return "".join(out)


def records_header(schema, types, conf):
    out = [HEADER, "#pragma once\n\n// Included by bridge/records.h.\n\nnamespace tessarn::app {\n"]
    for name in schema.order:
        out.append(f"\nstruct {name} {{\n")
        for field, t in schema.records[name]:
            out.append(f"    {types.cpp(t)} {camel(field)}{types.default(t)};\n")
        out.append(f"    bool operator==(const {name}&) const = default;\n}};\n")
    out.append("\n// Encoders (append to the writer) and decoders (read one value), for every record.\n")
    for name in schema.order:
        out.append(f"void encode(WireWriter& w, const {name}& v);\n")
    out.append("\ntemplate <typename T>\nT decode(WireReader& r);\n")
    for name in schema.order:
        out.append(f"template <>\n{name} decode<{name}>(WireReader& r);\n")
    for target, source in conf["copy"]:
        out.append(f"\n// Every field of the {source} that {target} has too (same name and type); the\n"
                   f"// others as a default {target} has them.\n"
                   f"{target} {lower_first(target)}Of(const {source}& v);\n")
    out.append(f"\n// The payload of a status-1 reply.\nusing ErrorReplyPayload = {schema.error_payload};\n")
    out.append("\n// XOR of the fields' hashes.\n")
    for name in schema.order:
        out.append(f"size_t qHash(const {name}& v, size_t seed = 0);\n")
    out.append("\n}  // namespace tessarn::app\n")
    return "".join(out)


def records_source(schema, types, conf):
    out = [HEADER, "// Included by bridge/records.cpp, after its hashing helpers.\n\n"
           "namespace tessarn::app {\n"]
    for name in schema.order:
        fields = schema.records[name]
        out.append(f"\nvoid encode(WireWriter& w, const {name}& v) {{\n")
        for field, t in fields:
            out.append(f"    {types.write(t, 'v.' + camel(field))}\n")
        out.append(f"}}\n\ntemplate <>\n{name} decode<{name}>(WireReader& r) {{\n    {name} v;\n")
        for field, t in fields:
            out.append(f"    v.{camel(field)} = {types.read(t)};\n")
        out.append("    return v;\n}\n")
        values = ", ".join("v." + camel(field) for field, _ in fields)
        out.append(f"\nsize_t qHash(const {name}& v, size_t seed) {{ return hashFields(seed, {values}); }}\n")
    for target, source in conf["copy"]:
        shared = [field for field in schema.records[target] if field in schema.records[source]]
        out.append(f"\n{target} {lower_first(target)}Of(const {source}& v) {{\n    {target} out;\n")
        out += [f"    out.{camel(field)} = v.{camel(field)};\n" for field, _ in shared]
        out.append("    return out;\n}\n")
    out.append("\n}  // namespace tessarn::app\n")
    return "".join(out)


def named_params(conf, name, params):
    order = conf["order"].get(name)
    if not order:
        return params
    types = dict(params)
    return [(p, types[p]) for p in order]


def signature(types, params, defaults=False):
    parts = [types.param(t, camel(p)) for p, t in params]
    if defaults:
        # Trailing optional arguments may be left out.
        for i in range(len(params) - 1, -1, -1):
            if not params[i][1].startswith("optional<"):
                break
            parts[i] += " = std::nullopt"
    return ", ".join(parts)


def api_functions(schema, conf):
    return [f for f in schema.functions if f[1] not in conf["omit"]]


def core_lib_header(schema, types, conf):
    out = [HEADER, "#pragma once\n\n// Included by bridge/core_lib.h.\n\nnamespace tessarn::app {\n\n"
           "// One method per bridge function used by the UI side (arguments in the named order).\n"
           "class CoreLibApi {\npublic:\n    virtual ~CoreLibApi() = default;\n"]
    decls = []
    for _, name, params, result in api_functions(schema, conf):
        decls.append(f"QFuture<{types.cpp(result)}> coreApi{pascal(name)}("
                     f"{signature(types, named_params(conf, name, params))})")
    out += [f"    virtual {d} = 0;\n" for d in decls]
    out.append("};\n\nclass CoreLibApiImpl final : public CoreLibApi {\npublic:\n"
               "    CoreLibApiImpl(CoreLibWire wire, PortRegistry* ports);\n\n")
    out += [f"    {d} override;\n" for d in decls]
    out.append("""
    // Encodes the arguments, dispatches function `id` and decodes its single reply. Without an
    // error decoder a status-1 reply fails the call with a state error.
    template <typename T>
    QFuture<T> call(int32_t id, const char* name, const std::function<void(WireWriter&)>& encode,
                    std::function<T(WireReader&)> decode, bool hasErrorDecoder);

private:
    CoreLibWire m_wire;
    QPointer<PortRegistry> m_ports;
};

}  // namespace tessarn::app
""")
    return "".join(out)


def core_lib_source(schema, types, conf):
    out = [HEADER, "// Included by bridge/core_lib.cpp, after CoreLibApiImpl::call.\n\n"
           "namespace tessarn::app {\n"]
    for _, name, params, result in api_functions(schema, conf):
        cpp = types.cpp(result)
        out.append(f"\nQFuture<{cpp}> CoreLibApiImpl::coreApi{pascal(name)}("
                   f"{signature(types, named_params(conf, name, params))}) {{\n")
        # Wire order: the schema's, whatever the named order.
        if params:
            writes = "".join(f"            {types.write(t, camel(p))}\n" for p, t in params)
            encode = f"[&](WireWriter& w) {{\n{writes}        }}"
        else:
            encode = "[](WireWriter&) {}"
        decode = "[](WireReader&) {}" if result == "void" else f"[](WireReader& r) {{ return {types.read(result)}; }}"
        error = "false" if name in conf["no_error_decoder"] else "true"
        out.append(f"    return call<{cpp}>(\n        TESSARN_BRIDGE_FN_{name.upper()}, \"{name}\",\n"
                   f"        {encode},\n        {decode}, {error});\n}}\n")
    out.append("\n}  // namespace tessarn::app\n")
    return "".join(out)


def public_functions(schema, types, conf):
    """The top-level functions: (name, parameters in the named order, C++ result type)."""
    for _, name, params, result in api_functions(schema, conf):
        if name not in conf["internal"]:
            yield name, named_params(conf, name, params), types.cpp(result)


def api_header(schema, types, conf):
    out = [HEADER, "#pragma once\n\n// Included by bridge/api.h.\n\nnamespace tessarn::app::bridge {\n\n"]
    for name, named, cpp in public_functions(schema, types, conf):
        out.append(f"QFuture<{cpp}> {camel(name)}({signature(types, named, defaults=True)});\n")
    out.append("\n}  // namespace tessarn::app::bridge\n")
    return "".join(out)


def api_source(schema, types, conf):
    out = [HEADER, "// Included by bridge/api.cpp, after withApi.\n\nnamespace tessarn::app::bridge {\n"]
    for name, named, cpp in public_functions(schema, types, conf):
        args = ", ".join(camel(p) for p, _ in named)
        out.append(f"\nQFuture<{cpp}> {camel(name)}({signature(types, named)}) {{\n"
                   f"    return withApi<{cpp}>(\n        [&](CoreLibApi& api) {{ return api.coreApi{pascal(name)}({args}); }});\n}}\n")
    out.append("\n}  // namespace tessarn::app::bridge\n")
    return "".join(out)


def main():
    schema_path, conf_path, out_dir = sys.argv[1:4]
    schema = read_schema(schema_path)
    types = Types(schema)
    conf = read_conf(conf_path, schema)
    files = {
        "enums.gen.h": enums_header(schema),
        "records.gen.h": records_header(schema, types, conf),
        "records.gen.inc": records_source(schema, types, conf),
        "core_lib_api.gen.h": core_lib_header(schema, types, conf),
        "core_lib_api.gen.inc": core_lib_source(schema, types, conf),
        "api.gen.h": api_header(schema, types, conf),
        "api.gen.inc": api_source(schema, types, conf),
    }
    for name, content in files.items():
        write_if_changed(os.path.join(out_dir, "bridge", name), content)


if __name__ == "__main__":
    main()
