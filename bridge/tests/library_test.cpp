// libtessarn.so as the UI side sees it: its exported symbols, and calls made through dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <botan/hash.h>
#include <botan/hex.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {
namespace {

// A path that cannot be read yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs nm -D --defined-only on the built library and keeps the third field of each line, the
// symbol name. Lines with fewer than three fields are skipped. A popen failure is recorded and
// yields an empty set.
std::set<std::string> exported_symbols() {
    const std::string command =
        std::string(TESSARN_NM) + " -D --defined-only '" + TESSARN_LIBRARY_PATH + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    if (pipe != nullptr) {
        EXPECT_EQ(::pclose(pipe), 0);
    }
    return names;
}

TEST(Library, ExportsOnlyTheBridgeAndCInterfaceSymbols) {
    // The export list must match exactly: the bridge_ entry points listed here plus each tessarn_
    // function named in ffi.h. A missing symbol fails, and so does any extra one.
    std::set<std::string> expected = {
        "bridge_bytes_free",
        "bridge_bytes_new",
        "bridge_bytes_resize",
        "bridge_content_hash",
        "bridge_create_shutdown_callback",
        "bridge_deliver_callback_output",
        "bridge_dispatch",
        "bridge_dispatch_sync",
        "bridge_free_message",
        "bridge_init_runtime_api",
        "bridge_opaque_handle_release",
        "bridge_opaque_handle_retain",
        "bridge_store_post_function",
        // Where the executable sends the library's log lines (bridge_abi.h).
        "tessarn_set_log_sink",
    };
    // The C interface declares its own tessarn_* functions.
    const std::string ffi =
        read_file(std::string(TESSARN_SOURCE_DIR) + "/bridge/include/tessarn/ffi.h");
    // Matches any tessarn_ identifier followed by an opening parenthesis. Every name written that
    // way in the header, comments included, is therefore expected.
    const std::regex declared(R"(\b(tessarn_[A-Za-z0-9_]+)\s*\()");
    for (std::sregex_iterator it(ffi.begin(), ffi.end(), declared), end; it != end; ++it) {
        expected.insert((*it)[1].str());
    }
    EXPECT_EQ(exported_symbols(), expected);
}

// ---- Calls through the shared library, as the UI runtime makes them ----

struct Library {
    // Holds the dlopen handle and one pointer per bridge function. Each pointer is typed from the
    // function's declaration, so calls through it check their arguments.
    void* handle = nullptr;
    decltype(&bridge_dispatch) dispatch = nullptr;
    decltype(&bridge_bytes_new) bytes_new = nullptr;
    decltype(&bridge_store_post_function) store_post = nullptr;
    decltype(&bridge_content_hash) content_hash = nullptr;
    decltype(&bridge_init_runtime_api) init_runtime = nullptr;
    decltype(&bridge_create_shutdown_callback) shutdown = nullptr;

    template <class F>
    void bind(F& slot, const char* name) {
        // An ASSERT here returns only from bind, not from the test, so later binds still run after
        // a missing symbol.
        slot = reinterpret_cast<F>(::dlsym(handle, name));
        ASSERT_NE(slot, nullptr) << name;
    }
};

TEST(Library, DispatchThroughTheSharedLibrary) {
    Library lib;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they do not bind to the
    // test binary's copy of the core. RTLD_NOW makes any unresolved symbol fail here at dlopen.
    lib.handle = ::dlopen(TESSARN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib.handle, nullptr) << ::dlerror();
    lib.bind(lib.dispatch, "bridge_dispatch");
    lib.bind(lib.bytes_new, "bridge_bytes_new");
    lib.bind(lib.store_post, "bridge_store_post_function");
    lib.bind(lib.content_hash, "bridge_content_hash");
    lib.bind(lib.init_runtime, "bridge_init_runtime_api");
    lib.bind(lib.shutdown, "bridge_create_shutdown_callback");
    // A mangled C++ name must not resolve, so internal functions stay hidden.
    EXPECT_EQ(::dlsym(lib.handle, "_ZN7tessarn6bridge8dispatchEilPhii"), nullptr);

    // The library's content hash must equal the one compiled into the test.
    EXPECT_EQ(lib.content_hash(), TESSARN_BRIDGE_CONTENT_HASH);
    const TessarnRuntimeFunction none[] = {{nullptr, nullptr}};
    const TessarnRuntimeApi table{2, 0, none};
    // A runtime table whose only function entry is all null is accepted with 0.
    EXPECT_EQ(lib.init_runtime(&table), 0);
    // Replies arrive through the function stored here, so it must be set before the first
    // dispatch.
    lib.store_post(&testing::ReplyBox::post);
    (void)lib.shutdown();

    // Each call takes a fresh port and copies the argument bytes into a buffer the library
    // allocated. It then dispatches and blocks until ReplyBox receives the reply on that port.
    const auto send = [&](std::int32_t id, const Bytes& a) {
        const auto port = testing::ReplyBox::instance().next_port();
        const auto n = static_cast<std::int32_t>(a.size());
        std::uint8_t* buffer = lib.bytes_new(n);
        std::copy(a.begin(), a.end(), buffer);
        lib.dispatch(id, port, buffer, n, n);
        return testing::ReplyBox::instance().wait(port);
    };

    EXPECT_EQ(send(TESSARN_BRIDGE_FN_INIT_APP, {}).status, 0);
    testing::Reply r = send(TESSARN_BRIDGE_FN_STATE, {});
    // A locked session with no vault is encoded as six zero bytes.
    EXPECT_EQ(r.payload, (Bytes{0, 0, 0, 0, 0, 0}));

    core::Vault v = testing::make_vault();
    v.root.entries.push_back(testing::make_entry("Through the library"));
    const Bytes file = *kdbx::save_bytes(v, kdbx::UnlockKey::from_password("pw"));
    r = send(TESSARN_BRIDGE_FN_OPEN_VAULT,
             testing::args(file, std::string("pw"), std::string("Lib"), std::optional<Bytes>()));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(testing::decode_payload<SessionState>(r),
              (SessionState{.unlocked = true, .name = "Lib", .entry_count = 1}));
    r = send(TESSARN_BRIDGE_FN_LIST_ENTRIES, testing::args(std::optional<std::string>("library")));
    const auto list = testing::decode_payload<std::vector<EntrySummary>>(r);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Through the library");
    // The library's session is its own: the test binary's copy of the core stays locked.
    EXPECT_FALSE(state().unlocked);
    EXPECT_EQ(send(TESSARN_BRIDGE_FN_LOCK_VAULT, {}).status, 0);
    // The library stays loaded: its worker threads live until the process ends.
}

// ---- The schema is the single source of the function table and the content hash ----

TEST(Schema, FunctionsAndIdsMatchTheDispatcherTable) {
    const std::string schema = read_file(TESSARN_BRIDGE_SCHEMA_PATH);
    // Collects each schema function's id and name in file order. Comparing them with
    // function_table in its own order checks both the ids and the order.
    const std::regex function(R"(function\s+(\d+)\s+([a-z_]+)\s*\()");
    std::vector<std::pair<int, std::string>> listed;
    for (std::sregex_iterator it(schema.begin(), schema.end(), function), end; it != end; ++it) {
        listed.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
    }
    std::vector<std::pair<int, std::string>> table;
    for (const FunctionSpec& spec : function_table()) table.emplace_back(spec.id, spec.name);
    EXPECT_EQ(listed, table);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(TESSARN_BRIDGE_FUNCTION_COUNT));
}

TEST(Schema, EveryErrorCodeOfTheSchemaDecodesToItself) {
    const std::string schema = read_file(TESSARN_BRIDGE_SCHEMA_PATH);
    const std::regex enum_block(R"(enum\s+ErrorCode\s*\{([^}]*)\})");
    std::smatch block;
    ASSERT_TRUE(std::regex_search(schema, block, enum_block));
    const std::string body = block[1].str();
    // The count >= 2 check below guards against this pattern silently matching nothing.
    const std::regex member(R"(([a-z_0-9]+)\s*=\s*(\d+)\s*;)");
    std::size_t count = 0;
    std::uint32_t largest = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it) {
        const auto number = static_cast<std::uint32_t>(std::stoul((*it)[2].str()));
        SCOPED_TRACE((*it)[1].str());
        EXPECT_EQ(static_cast<std::uint32_t>(error_code_from_wire(number)), number);
        largest = std::max(largest, number);
        ++count;
    }
    EXPECT_GE(count, 2u);
    // One past the largest code is unknown and must fall back to Other.
    EXPECT_EQ(error_code_from_wire(largest + 1), ErrorCode::Other);
}

TEST(Schema, ContentHashIsTheSchemaDigestWithoutCommentsOrLayout) {
    std::string text = read_file(TESSARN_BRIDGE_SCHEMA_PATH);
    // Comments and layout are removed before hashing: text from # to the end of the line is
    // dropped, runs of whitespace become one space, and the ends are trimmed. Only such edits
    // leave the hash unchanged.
    text = std::regex_replace(text, std::regex("#[^\n]*"), "");
    text = std::regex_replace(text, std::regex("[ \t\r\n]+"), " ");
    text = text.substr(text.find_first_not_of(' '));
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    auto sha = Botan::HashFunction::create_or_throw("SHA-256");
    const auto digest = sha->process(text);
    EXPECT_EQ(Botan::hex_encode(digest, false), TESSARN_BRIDGE_SCHEMA_SHA256);
    // The content hash is the digest's first four bytes, read big-endian as a signed int. For
    // example, bytes 80 01 02 03 give 0x80010203, which is negative as an int32.
    const std::uint32_t first = (std::uint32_t{digest[0]} << 24) |
                                (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
                                digest[3];
    EXPECT_EQ(static_cast<std::int32_t>(first), TESSARN_BRIDGE_CONTENT_HASH);
}

}  // namespace
}  // namespace tessarn::bridge
