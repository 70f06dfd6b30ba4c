#pragma once
// Small builders for merge fixtures: ids and times are fixed so every run is the same.
#include <initializer_list>
#include <string>

#include "tessarn/core/model.h"

namespace merge_test {

using tessarn::core::Entry;
using tessarn::core::EntryId;
using tessarn::core::Group;
using tessarn::core::Time;
using tessarn::core::Vault;

inline EntryId id(int n) {
    EntryId::Bytes b{};
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n & 0xFF);
    return EntryId::from_bytes(b);
}

// Group ids live in their own range so they never collide with entry ids.
inline EntryId gid(int n) {
    EntryId::Bytes b{};
    b[0] = 0x67;
    b[15] = static_cast<std::uint8_t>(n);
    return EntryId::from_bytes(b);
}

inline Time t(int seconds) { return Time::from_unix(1'700'000'000 + seconds); }

inline Entry entry(int n, const std::string& title, int modified = 0) {
    Entry e;
    e.id = id(n);
    e.title = title;
    e.username = "user" + std::to_string(n);
    e.password = "pw" + std::to_string(n);
    e.url = "https://site" + std::to_string(n) + ".example";
    e.created = t(0);
    e.modified = t(modified);
    return e;
}

inline Group group(int n, const std::string& name, std::initializer_list<Entry> entries = {}) {
    Group g;
    g.id = gid(n);
    g.name = name;
    g.entries = entries;
    g.created = g.modified = t(0);
    return g;
}

inline Vault vault(std::initializer_list<Entry> entries = {}) {
    Vault v;
    v.meta.name = "v";
    v.meta.created = v.meta.modified = t(0);
    v.root.id = gid(0);
    v.root.name = "Root";
    v.root.created = v.root.modified = t(0);
    v.root.entries = entries;
    return v;
}

}  // namespace merge_test
