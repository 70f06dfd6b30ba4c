#pragma once
// Helpers shared by the container tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/container.h"

namespace tessarn::kdbx::format::test {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline std::filesystem::path fixtures_dir() { return TESSARN_FIXTURES_DIR; }

inline CompositeKey make_key(std::optional<std::string> password,
                             std::optional<std::filesystem::path> key_file = std::nullopt) {
    CompositeKey key;
    if (password) key.add_password(*password);
    if (key_file) {
        auto content = read_file(*key_file);
        auto ok = key.add_key_file(content);
        if (!ok) throw std::runtime_error("key file: " + ok.error().message);
    }
    return key;
}

// Fast key derivation for tests.
inline KdfSettings fast_argon2(KdfKind kind = KdfKind::Argon2id) {
    return KdfSettings{kind, 1, 1024 * 1024, 1, 0x13};
}

inline const StringField* find_string(const Entry& e, std::string_view key) {
    for (const auto& s : e.strings)
        if (s.key == key) return &s;
    return nullptr;
}

inline std::string string_of(const Entry& e, std::string_view key) {
    auto s = find_string(e, key);
    return s ? s->value.text : std::string();
}

template <class F>
void for_each_entry(const Group& g, F&& f) {
    for (const auto& e : g.entries) f(e);
    for (const auto& sub : g.groups) for_each_entry(sub, f);
}

inline std::size_t count_entries(const Group& g) {
    std::size_t n = 0;
    for_each_entry(g, [&](const Entry&) { ++n; });
    return n;
}

}  // namespace tessarn::kdbx::format::test
