#pragma once
// Shared helpers of the bridge tests: a post function that collects replies, a dispatcher call
// through the exported entry points, argument builders and session set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tessarn/bridge/records.h"
#include "tessarn/bridge/session.h"
#include "tessarn/bridge_abi.h"
#include "tessarn/core/model.h"

namespace tessarn::bridge::testing {

struct Reply {
    int status = -1;
    Bytes payload;
    // Status 1 and 3 carry a String.
    std::string text() const {
        Reader r(payload);
        return r.get_string();
    }
    std::string first_line() const {
        const std::string t = text();
        return t.substr(0, t.find('\n'));
    }
    // Status 1: the error code after the text; the whole payload must be read.
    ErrorCode code() const {
        Reader r(payload);
        const ErrorReply error = decode_value<ErrorReply>(r);
        EXPECT_EQ(r.remaining(), 0u) << "error reply has bytes after the code";
        return error.code;
    }
};

class ReplyBox {
public:
    static ReplyBox& instance() {
        static ReplyBox box;
        return box;
    }
    static bool post(TessarnPort port, TessarnMessage* message) {
        auto& box = instance();
        if (message->type != TESSARN_MESSAGE_EXTERNAL_BYTES) return false;
        const auto& ext = message->value.as_external_bytes;
        Bytes copy(ext.data, ext.data + ext.length);
        ext.finalizer(ext.peer);
        std::lock_guard<std::mutex> lock(box.m_mutex);
        box.m_replies[port].push_back(std::move(copy));
        box.m_cv.notify_all();
        return true;
    }
    // The reply on `port`; fails the test after a long wait.
    Reply wait(TessarnPort port) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool got =
            m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !m_replies[port].empty(); });
        if (!got) {
            ADD_FAILURE() << "no reply on port " << port;
            return {};
        }
        Bytes raw = std::move(m_replies[port].front());
        m_replies[port].erase(m_replies[port].begin());
        Reply reply;
        if (!raw.empty()) {
            reply.status = raw[0];
            reply.payload.assign(raw.begin() + 1, raw.end());
        }
        return reply;
    }
    std::size_t pending(TessarnPort port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies[port].size();
    }
    TessarnPort next_port() { return ++m_port; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<TessarnPort, std::vector<Bytes>> m_replies;
    std::atomic<TessarnPort> m_port{1000};
};

inline void install_post_function() { bridge_store_post_function(&ReplyBox::post); }

// Dispatches through bridge_dispatch with a buffer from bridge_bytes_new and waits for the reply.
inline Reply call_raw(std::int32_t id, const Bytes& args, std::int32_t data_length) {
    install_post_function();
    const auto port = ReplyBox::instance().next_port();
    const auto n = static_cast<std::int32_t>(args.size());
    std::uint8_t* buffer = bridge_bytes_new(n);
    if (n > 0) std::memcpy(buffer, args.data(), args.size());
    bridge_dispatch(id, port, buffer, n, data_length);
    return ReplyBox::instance().wait(port);
}

inline Reply call(std::int32_t id, const Bytes& args = {}) {
    return call_raw(id, args, static_cast<std::int32_t>(args.size()));
}

// Arguments: the encodings of the values in order.
template <class... T>
Bytes args(const T&... values) {
    Bytes out;
    Writer w(out);
    (encode(w, values), ...);
    return out;
}

template <class T>
T decode_payload(const Reply& reply) {
    Reader r(reply.payload);
    T value = decode_value<T>(r);
    EXPECT_EQ(r.remaining(), 0u) << "reply has bytes after the result";
    return value;
}

inline core::Entry make_entry(const std::string& title, const std::string& username = "",
                              const std::string& url = "", const std::string& notes = "") {
    core::Entry e;
    e.title = title;
    e.username = username;
    e.url = url;
    e.notes = notes;
    e.password = "pw-" + title;
    e.created = core::Time::from_unix(1'700'000'000);
    e.modified = e.created;
    return e;
}

inline core::Vault make_vault(const std::string& name = "Test") {
    core::Vault v;
    v.meta.name = name;
    v.root.name = "Root";
    // Fast key derivation for tests.
    v.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
    return v;
}

// Opens `vault` in the session directly (no file), with `password` and `name`.
inline void install_session(core::Vault vault, const std::string& password = "secret",
                            const std::string& name = "Work") {
    auto guard = vault_session().lock();
    guard.slot() = std::make_unique<UnlockedVault>(std::move(vault), password, name);
}

// Every test starts with an empty, healthy session.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { vault_session().reset_for_tests(); }
    void TearDown() override { vault_session().reset_for_tests(); }
};

}  // namespace tessarn::bridge::testing
