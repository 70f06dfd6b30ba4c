#pragma once
// Shared by the tests that run other KDBX clients.
#include <functional>

#include "../sample_database.h"

namespace tessarn::kdbx::format::test {

// The sample without values that a UTF-16 client cannot hold (raw bytes in a protected string).
inline Database interop_database() {
    Database db = sample_database();
    auto strip = [](Entry& e) {
        std::erase_if(e.strings, [](const StringField& s) { return s.key == "Binary secret"; });
    };
    std::function<void(Group&)> walk = [&](Group& g) {
        for (auto& e : g.entries) {
            strip(e);
            for (auto& h : e.history) strip(h);
        }
        for (auto& sub : g.groups) walk(sub);
    };
    walk(db.root);
    return db;
}

}  // namespace tessarn::kdbx::format::test
