// The exported entry points, the dispatcher's reply statuses and process stops, the worker pool.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge_abi.h"

namespace tessarn::bridge {
namespace {

using testing::args;
using testing::BridgeTest;
using testing::call;
using testing::call_raw;
using testing::install_session;
using testing::make_entry;
using testing::make_vault;
using testing::Reply;

// Builds a fresh vault with n root entries titled "entry 0" through "entry n-1", for tests where
// only the count and ids matter.
core::Vault vault_with_entries(int n) {
    core::Vault v = make_vault();
    for (int i = 0; i < n; ++i) v.root.entries.push_back(make_entry("entry " + std::to_string(i)));
    return v;
}

// Copies the open vault out while holding the session lock. guard.open() is dereferenced directly,
// so call this only while a session is installed.
core::Vault session_vault() {
    auto guard = vault_session().lock();
    return guard.open()->vault;
}

// Pins the exported ABI: the content hash and these function numbers must stay fixed for callers
// built against the header. The last function number equals the function count, so valid numbers
// run from 1 to the count.
TEST(EntryPoints, ContentHashIsTheGeneratedConstant) {
    EXPECT_EQ(bridge_content_hash(), TESSARN_BRIDGE_CONTENT_HASH);
    EXPECT_EQ(TESSARN_BRIDGE_FUNCTION_COUNT, 38);
    EXPECT_EQ(TESSARN_BRIDGE_FN_UPDATE_ENTRY, 22);
    EXPECT_EQ(TESSARN_BRIDGE_FN_ADD_EARLIER_PASSWORD, 23);
    EXPECT_EQ(TESSARN_BRIDGE_FN_MASTER_KEY_STATE, 26);
    EXPECT_EQ(TESSARN_BRIDGE_FN_OPEN_DRAFTS, 31);
    EXPECT_EQ(TESSARN_BRIDGE_FN_PASSKEY_ASSERT, 34);
    EXPECT_EQ(TESSARN_BRIDGE_FN_ADD_ENTRY_IN_GROUP, 38);
}

bool g_test_post_called = false;
// The assignment expression yields true, so the post reports the message as taken.
bool test_post(TessarnPort, TessarnMessage*) { return g_test_post_called = true; }

// The executable hands the core a sink: the core's messages then join the application's log
// (any thread), with their level; without one they go to syslog as before.
TEST(EntryPoints, TheLogGoesToTheSinkTheExecutableSets) {
    // The vector is static because the sink must be a captureless lambda, which converts to a
    // plain function pointer. A static is reachable without a capture.
    static std::vector<std::pair<int32_t, std::string>> received;
    received.clear();
    tessarn_set_log_sink([](int32_t level, const char* message, size_t length) {
        received.emplace_back(level, std::string(message, length));
    });
    tessarn::bridge::log(tessarn::bridge::LogLevel::Warn, "store in use");
    // A message logged on another thread reaches the same sink with its own level.
    std::thread([] { tessarn::bridge::log(tessarn::bridge::LogLevel::Error, "worker"); }).join();
    // After the sink is cleared, "after" does not reach `received`, which is why exactly two
    // messages are expected.
    tessarn::bridge::set_log_sink(nullptr);
    tessarn::bridge::log(tessarn::bridge::LogLevel::Info, "after");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::make_pair(int32_t{TESSARN_LOG_WARN}, std::string("store in use")));
    EXPECT_EQ(received[1], std::make_pair(int32_t{TESSARN_LOG_ERROR}, std::string("worker")));
}

TEST(EntryPoints, RuntimeTableNeedsMajorVersionTwo) {
    // The runtime function table ends with a {nullptr, nullptr} entry.
    const TessarnRuntimeFunction functions[] = {
        {TESSARN_RUNTIME_POST_MESSAGE, reinterpret_cast<void (*)(void)>(&test_post)},
        {nullptr, nullptr}};
    // Only major version 2 is accepted; minor version 3 does not matter. Version 1 and a null
    // table both return -1.
    const TessarnRuntimeApi wrong{1, 0, functions};
    const TessarnRuntimeApi right{2, 3, functions};
    EXPECT_EQ(bridge_init_runtime_api(&wrong), -1);
    EXPECT_EQ(bridge_init_runtime_api(nullptr), -1);
    EXPECT_EQ(bridge_init_runtime_api(&right), 0);
}

TEST(EntryPoints, BytesNewIsZeroedAndResizeKeepsThePrefix) {
    // The new buffer is zero-filled. Resizing keeps the first min(old, new) bytes and zero-fills
    // any growth: 4 to 10 keeps 1,2,3,4 and adds six zeros, then 10 to 2 keeps 1,2.
    std::uint8_t* b = bridge_bytes_new(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    b = bridge_bytes_resize(b, 4, 10);
    const Bytes got(b, b + 10);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
    b = bridge_bytes_resize(b, 10, 2);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{1, 2}));
    bridge_bytes_free(b, 2);
    // A zero-length request still returns a non-null buffer, which is freed with length 0.
    std::uint8_t* empty = bridge_bytes_new(0);
    EXPECT_NE(empty, nullptr);
    bridge_bytes_free(empty, 0);
}

using EntryPointsDeathTest = BridgeTest;

TEST_F(EntryPointsDeathTest, ProcessStops) {
    // The "threadsafe" death-test style re-runs the test binary for each child instead of forking
    // this process, which already has worker threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Function 0, count + 1, a negative number, function 21 through bridge_dispatch_sync, a
    // negative size for bridge_bytes_new and a negative length for bridge_dispatch all end the
    // process instead of producing a reply.
    EXPECT_DEATH(bridge_dispatch(0, 1, bridge_bytes_new(0), 0, 0), "");
    EXPECT_DEATH(bridge_dispatch(TESSARN_BRIDGE_FUNCTION_COUNT + 1, 1, bridge_bytes_new(0), 0, 0),
                 "");
    EXPECT_DEATH(bridge_dispatch(-5, 1, nullptr, 0, 0), "");
    EXPECT_DEATH(bridge_dispatch_sync(21, 1, bridge_bytes_new(0), 0, 0), "");
    EXPECT_DEATH(bridge_bytes_new(-1), "");
    EXPECT_DEATH(bridge_dispatch(21, 1, nullptr, -4, 0), "");
}

using Dispatcher = BridgeTest;

// lock_vault takes no arguments. With an empty buffer it replies success with an empty payload and
// leaves the session locked.
TEST_F(Dispatcher, LockVaultWithAnEmptyBufferRepliesSuccessWithoutPayload) {
    install_session(make_vault());
    const Reply r = call(TESSARN_BRIDGE_FN_LOCK_VAULT);
    EXPECT_EQ(r.status, TESSARN_REPLY_SUCCESS);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_FALSE(state().unlocked);
}

TEST_F(Dispatcher, StateRepliesTheEncodedRecord) {
    // While locked, the state encodes as six zero bytes: unlocked 0, name absent 0, and a
    // four-byte count of 0. Once unlocked it becomes 1, then 1 (name present), a little-endian
    // length of 4, the bytes "Work", and the count 3 as four bytes, 14 bytes in all.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_STATE).payload, (Bytes{0, 0, 0, 0, 0, 0}));
    install_session(vault_with_entries(3), "pw", "Work");
    const Reply r = call(TESSARN_BRIDGE_FN_STATE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.payload, (Bytes{1, 1, 4, 0, 0, 0, 'W', 'o', 'r', 'k', 3, 0, 0, 0}));
}

TEST_F(Dispatcher, DataLengthBeyondTheArgumentsIsAFaultAndRunsNothing) {
    install_session(make_vault());
    // call_raw passes the data length separately. The buffer holds one byte, but lock_vault's
    // arguments are complete at byte 0, so the leftover byte is a fault. lock_vault never runs,
    // and the session stays unlocked.
    const Reply r = call_raw(TESSARN_BRIDGE_FN_LOCK_VAULT, Bytes{0}, 1);
    EXPECT_EQ(r.status, TESSARN_REPLY_FAULT);
    EXPECT_NE(r.text().find("arguments end at byte 0 but the data length is 1"), std::string::npos)
        << r.text();
    EXPECT_TRUE(state().unlocked);
}

// Valid arguments for every function; some name an entry of the vault below.
std::map<int, Bytes> valid_arguments(const std::string& id) {
    // Maps each function number to a well-formed argument buffer. Numbers 27 to 29 are absent, so
    // loops over the map skip them. Functions 3, 5, 6, 19 and 22 take the given id, and function
    // 14 names it for every merged field.
    const EntryInput input{.title = "t",
                           .username = "u",
                           .password = "p",
                           .url = "h",
                           .notes = "n",
                           .otp = std::nullopt};
    const std::vector<std::string> ids{id};
    return {
        {1, args(input)},
        {2, args(std::string("secret"), std::string("next"))},
        {3, args(id)},
        {4, args(std::string("name"), std::string("pw"), std::optional<Bytes>())},
        {5, args(id)},
        {6, args(id)},
        {7, args()},
        {8, args(Bytes{'a', ',', 'b'}, std::string("n"), std::string("p"))},
        {9, args()},
        {10, args()},
        {11, args(std::optional<std::string>("x"))},
        {12, args()},
        {13, args(std::string("https://example.com"))},
        {14, args(ids, MergeSelection{.title = id,
                                      .username = id,
                                      .password = id,
                                      .url = id,
                                      .notes = id,
                                      .otp = std::nullopt})},
        {15, args(Bytes{'a'})},
        {16, args(Bytes{1}, std::string("pw"), std::optional<Bytes>(Bytes{2}), std::string("L"))},
        {17, args(Bytes{1}, std::optional<Bytes>())},
        {18, args(Bytes{1}, std::string("pw"), std::string("n"), std::optional<Bytes>(Bytes{3}))},
        {19, args(id)},
        {20, args()},
        {21, args()},
        {22, args(id, input)},
        {23, args(std::string("earlier"))},
        {24, args(std::string("pw"), std::optional<std::string>("new"), std::optional<Bytes>())},
        {25, args(Bytes{1}, std::optional<std::string>(), std::optional<Bytes>(Bytes{2}))},
        {26, args(std::string("pw"))},
        {30, args(Bytes{'d'})},
        {31, args(Bytes{'s'})},
        {32, args(std::string("https://example.com"), std::string("example.com"))},
        {33, args(std::string("https://example.com"), std::string(), std::string("u"), Bytes{1},
                  std::string("t"))},
        {34, args(std::string("https://example.com"), std::string(), Bytes{1}, Bytes(32))},
    };
}

// For each function, one extra byte and every strict prefix of a valid buffer must fault.
// Afterwards the vault and the session name must be unchanged, which shows that decoding finishes
// before any work starts. For functions without arguments the valid buffer is empty, so only the
// extra byte is tried.
TEST_F(Dispatcher, MalformedBuffersFaultForEveryFunctionAndChangeNothing) {
    core::Vault v = vault_with_entries(2);
    const std::string id = v.root.entries[0].id.to_string();
    install_session(v, "secret", "Work");
    for (const auto& [fn, good] : valid_arguments(id)) {
        SCOPED_TRACE("function " + std::to_string(fn));
        // One byte too many.
        Bytes extra = good;
        extra.push_back(0);
        Reply r = call(fn, extra);
        EXPECT_EQ(r.status, TESSARN_REPLY_FAULT);
        // Every cut of the buffer.
        for (std::size_t cut = 0; cut < good.size(); ++cut) {
            const Bytes shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
            r = call(fn, shorter);
            ASSERT_EQ(r.status, TESSARN_REPLY_FAULT) << "cut at " << cut;
            // rfind(text, 0) == 0 is a starts-with test.
            EXPECT_EQ(r.first_line().rfind("malformed argument buffer", 0), 0u) << r.text();
        }
        EXPECT_EQ(session_vault(), v);
        EXPECT_EQ(state().name, std::optional<std::string>("Work"));
    }
}

TEST_F(Dispatcher, BadUtf8AndHugeLengthsFault) {
    install_session(make_vault());
    // With the little-endian lengths seen in the state record, {1,0,0,0} is a length of 1 followed
    // by the invalid byte 0xFF. {0xff,0xff,0xff,0x7f} is 2^31-1, far beyond the one byte that
    // follows. Four 0xff bytes read as -1 when taken as signed.
    const std::vector<std::pair<std::string, Bytes>> rows = {
        {"lone 0xFF", Bytes{1, 0, 0, 0, 0xff}},
        {"huge length", Bytes{0xff, 0xff, 0xff, 0x7f, 'a'}},
        {"negative length", Bytes{0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& [name, buffer] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(TESSARN_BRIDGE_FN_MATCH_URL, buffer).status, TESSARN_REPLY_FAULT);
    }
    // A list whose count claims more items than the buffer holds, for merge_duplicates.
    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_DUPLICATES, Bytes{0xff, 0xff, 0xff, 0x7f, 0, 0});
    EXPECT_EQ(r.status, TESSARN_REPLY_FAULT);
    EXPECT_NE(r.text().find("cannot fit"), std::string::npos);
}

TEST_F(Dispatcher, LockedSessionGivesStatusOneForEveryFunctionThatNeedsAVault) {
    // A fresh random id and no installed session. Every function that needs a vault must answer
    // VaultLocked before it looks the id up.
    const std::string id = core::EntryId::new_v4().to_string();
    // Functions 4, 7, 8, 9, 12, 18, 21, 24, 25 and 26 are left out of this set, so the loop skips
    // them.
    const std::set<int> needs_vault = {1,  2,  3,  5,  6,  10, 11, 13, 14, 15, 16,
                                       17, 19, 20, 22, 23, 30, 31, 32, 33, 34};
    for (const auto& [fn, good] : valid_arguments(id)) {
        if (!needs_vault.contains(fn)) continue;
        SCOPED_TRACE("function " + std::to_string(fn));
        const Reply r = call(fn, good);
        EXPECT_EQ(r.status, TESSARN_REPLY_ERROR);
        EXPECT_EQ(r.first_line(), "vault is locked");
        EXPECT_EQ(r.code(), ErrorCode::VaultLocked);
    }
}

TEST_F(Dispatcher, ErrorAndFaultTextsCarryABacktraceWhenCaptureIsOn) {
    // The capture setting is restored right after the call, before any assertion, so a failing
    // expectation cannot leave it on for later tests.
    const bool before = stack_capture_enabled();
    set_stack_capture(true);
    const Reply r = call(TESSARN_BRIDGE_FN_SAVE_VAULT);
    set_stack_capture(before);
    EXPECT_EQ(r.status, TESSARN_REPLY_ERROR);
    const std::string text = r.text();
    // Error text with capture on is the message, a blank line, then a "Stack backtrace:" heading.
    EXPECT_EQ(text.rfind("vault is locked\n\nStack backtrace:\n", 0), 0u) << text;
}

TEST_F(Dispatcher, AfterInitAppFaultTextsCarryTheirTrace) {
    if (std::getenv(kBacktraceEnv) != nullptr)
        GTEST_SKIP() << "capture configured by the environment";
    // init_app itself turns capture on, as the next check shows.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_INIT_APP).status, TESSARN_REPLY_SUCCESS);
    EXPECT_TRUE(stack_capture_enabled());
    install_session(make_vault());
    // The exception escapes while the guard is alive, which poisons the session lock for every
    // later taker.
    try {
        auto guard = vault_session().lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");  // thrown while the lock was held: it poisons it
    }
    // Even state, which needs no vault, faults once the lock is poisoned, and the text carries the
    // trace because init_app turned capture on.
    const Reply r = call(TESSARN_BRIDGE_FN_STATE);
    EXPECT_EQ(r.status, TESSARN_REPLY_FAULT);
    EXPECT_EQ(r.text().rfind(
                  "session lock poisoned by an earlier internal fault\n\nStack backtrace:\n", 0),
              0u)
        << r.text();
}

TEST_F(Dispatcher, PoisonedSessionLockFaultsEveryFunctionThatTakesIt) {
    install_session(vault_with_entries(1), "secret", "Work");
    try {
        auto guard = vault_session().lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");  // thrown while the lock was held: it poisons it
    }
    ASSERT_TRUE(vault_session().poisoned());
    // The id "x" would not parse. Getting the poisoned-lock fault instead shows the lock is taken
    // before any id is checked.
    for (const auto& [fn, good] : valid_arguments("x")) {
        // These function numbers never take the session lock, so they are excluded from the
        // poisoned-lock check.
        if (fn == 4 || fn == 7 || fn == 8 || fn == 9 || fn == 18 || fn == 12) continue;
        SCOPED_TRACE("function " + std::to_string(fn));
        const Reply r = call(fn, good);
        EXPECT_EQ(r.status, TESSARN_REPLY_FAULT);
        EXPECT_EQ(r.first_line(), "session lock poisoned by an earlier internal fault");
    }
    // Functions that take no lock still answer.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_ENTRY_INPUT_DEFAULT).status, TESSARN_REPLY_SUCCESS);
    // lock_vault reports the poisoned lock but empties the session all the same.
    const Reply locked = call(TESSARN_BRIDGE_FN_LOCK_VAULT);
    EXPECT_EQ(locked.status, TESSARN_REPLY_FAULT);
    // reset_for_tests clears the poison so that state() can take the lock again. The unlocked flag
    // then being false confirms lock_vault emptied the session despite faulting.
    auto* raw = &vault_session();
    EXPECT_TRUE(raw->poisoned());
    raw->reset_for_tests();
    EXPECT_FALSE(state().unlocked);
}

TEST_F(Dispatcher, LockVaultWhilePoisonedEmptiesTheSession) {
    install_session(make_vault(), "secret", "Work");
    try {
        auto guard = vault_session().lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");  // thrown while the lock was held: it poisons it
    }
    // Called directly, lock_vault throws Fault on a poisoned lock instead of returning a reply.
    EXPECT_THROW(lock_vault(), Fault);
    // Look behind the poisoned lock: the vault and its password are gone.
    EXPECT_TRUE(vault_session().clear_even_if_poisoned());
    // Clearing the poison lets later code in this test, and later tests, take the lock again.
    vault_session().reset_for_tests();
    EXPECT_FALSE(state().unlocked);
}

TEST_F(Dispatcher, EntryInputDefaultAndInitApp) {
    Reply r = call(TESSARN_BRIDGE_FN_ENTRY_INPUT_DEFAULT);
    EXPECT_EQ(r.status, 0);
    // The default entry input must decode equal to a value-initialised EntryInput.
    EXPECT_EQ(testing::decode_payload<EntryInput>(r), EntryInput{});
    r = call(TESSARN_BRIDGE_FN_INIT_APP);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.payload.empty());
}

TEST_F(Dispatcher, ConcurrentCallsEachGetTheirOwnReply) {
    // Two hundred asynchronous calls alternate between state (even i, empty arguments) and
    // list_entries (odd i, absent query). Each has its own port, so replies are matched by port
    // rather than by arrival order.
    install_session(vault_with_entries(5), "pw", "Work");
    testing::install_post_function();
    std::vector<TessarnPort> ports;
    for (int i = 0; i < 200; ++i) {
        const auto port = testing::ReplyBox::instance().next_port();
        ports.push_back(port);
        const Bytes a = i % 2 ? args(std::optional<std::string>()) : Bytes{};
        std::uint8_t* b = bridge_bytes_new(static_cast<std::int32_t>(a.size()));
        std::copy(a.begin(), a.end(), b);
        const auto n = static_cast<std::int32_t>(a.size());
        // The buffer is not freed here after dispatch.
        bridge_dispatch(i % 2 ? TESSARN_BRIDGE_FN_LIST_ENTRIES : TESSARN_BRIDGE_FN_STATE, port, b,
                        n, n);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Reply r = testing::ReplyBox::instance().wait(ports[i]);
        ASSERT_EQ(r.status, 0);
        if (i % 2) {
            EXPECT_EQ(testing::decode_payload<std::vector<EntrySummary>>(r).size(), 5u);
        } else {
            EXPECT_EQ(testing::decode_payload<SessionState>(r).entry_count, 5u);
        }
    }
}

// Returning false reports that nothing took the message.
bool refuse_post(TessarnPort, TessarnMessage*) { return false; }

TEST_F(Dispatcher, RepliesWithoutATakerAreDroppedAndTheNextCallsStillWork) {
    // Each reply must be made while its post function is the stored one: wait for the worker.
    bridge_store_post_function(nullptr);
    std::uint8_t* b = bridge_bytes_new(0);
    bridge_dispatch(TESSARN_BRIDGE_FN_STATE, 1, b, 0, 0);
    // Waiting for the pool to go idle ensures the first reply was attempted with no post function
    // before the refusing one is stored.
    BridgeHandler::instance().pool().wait_idle();
    bridge_store_post_function(&refuse_post);
    b = bridge_bytes_new(0);
    bridge_dispatch(TESSARN_BRIDGE_FN_STATE, 2, b, 0, 0);
    BridgeHandler::instance().pool().wait_idle();
    // The worker threads survive: a later call is answered.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_STATE).status, 0);
}

TEST_F(Dispatcher, AfterTheLastRuntimeShutsDownRepliesAreDropped) {
    testing::install_post_function();
    // Each created shutdown callback counts one runtime. The post function survives the first
    // shutdown and is dropped only after the second.
    TessarnShutdownCallback first = bridge_create_shutdown_callback();
    TessarnShutdownCallback second = bridge_create_shutdown_callback();
    first();
    EXPECT_EQ(stored_post_function(), &testing::ReplyBox::post);
    second();
    EXPECT_NE(stored_post_function(), &testing::ReplyBox::post);
    const auto port = testing::ReplyBox::instance().next_port();
    bridge_dispatch(TESSARN_BRIDGE_FN_STATE, port, bridge_bytes_new(0), 0, 0);
    BridgeHandler::instance().pool().wait_idle();
    // With no post function left, the reply to this call is dropped, so nothing is pending on its
    // port.
    EXPECT_EQ(testing::ReplyBox::instance().pending(port), 0u);
}

TEST(EntryPoints, CallbackOutputIsTakenOverAndKeptByCallId) {
    std::uint8_t* b = bridge_bytes_new(4);
    b[0] = 7;
    b[1] = 8;
    // Of the 4-byte buffer, only the first 2 bytes are kept under call id 42.
    bridge_deliver_callback_output(42, b, 4, 2);
    EXPECT_EQ(BridgeHandler::instance().callbacks().take(42), std::optional<Bytes>(Bytes{7, 8}));
    // take removes the stored output, so a second take for the same id finds nothing.
    EXPECT_EQ(BridgeHandler::instance().callbacks().take(42), std::nullopt);
}

bool g_message_released = false;
void mark_released(void*) { g_message_released = true; }

TEST(EntryPoints, FreeMessageRunsTheFinalizerOnce) {
    TessarnMessage m{};
    m.type = TESSARN_MESSAGE_EXTERNAL_BYTES;
    m.value.as_external_bytes.finalizer = &mark_released;
    // Freeing runs the external-bytes finalizer and resets the type to NULL. A second free of the
    // same message therefore finds nothing and runs no finalizer.
    bridge_free_message(&m);
    EXPECT_TRUE(g_message_released);
    EXPECT_EQ(m.type, TESSARN_MESSAGE_NULL);
    g_message_released = false;
    bridge_free_message(&m);
    EXPECT_FALSE(g_message_released);
}

// ---- Worker pool ----

class RecordingTask : public Task {
public:
    // Appends its value to the shared vector under the shared mutex, or throws from execute when
    // `throws` is set.
    RecordingTask(std::mutex& m, std::vector<int>& out, int value, bool throws)
        : m_mutex(m), m_out(out), m_value(value), m_throws(throws) {}
    void execute() override {
        if (m_throws) throw std::runtime_error("escaped");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_out.push_back(m_value);
    }

private:
    std::mutex& m_mutex;
    std::vector<int>& m_out;
    int m_value;
    bool m_throws;
};

TEST(WorkerPool, SingleThreadRunsJobsInOrder) {
    std::mutex m;
    std::vector<int> out;
    {
        // A single worker runs tasks in submission order. queued_total counts every submission,
        // and leaving the scope drains the queue before the pool is destroyed, so all 50 values
        // arrive in order.
        WorkerPool pool(1);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(pool.submit(std::make_unique<RecordingTask>(m, out, i, false)));
        }
        EXPECT_EQ(pool.queued_total(), 50u);
    }  // drains
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(out, expected);
}

TEST(WorkerPool, AThreadThatDiesIsReplaced) {
    std::mutex m;
    std::vector<int> out;
    {
        WorkerPool pool(2);
        for (int i = 0; i < 4; ++i) {
            // Each throwing task kills the thread that runs it, and the pool replaces that thread.
            // Four throwers therefore mean 4 replacements while two threads stay live, and all 20
            // normal tasks still finish.
            pool.submit(std::make_unique<RecordingTask>(m, out, -1, true));
        }
        for (int i = 0; i < 20; ++i) pool.submit(std::make_unique<RecordingTask>(m, out, i, false));
        // Polls for up to about 2 seconds (1000 tries of 2 ms). `out` is shared with the workers,
        // so it is read under the same mutex.
        for (int spin = 0; spin < 1000; ++spin) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (out.size() == 20 && pool.replacements() == 4 && pool.live_threads() == 2) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(pool.replacements(), 4u);
        EXPECT_EQ(pool.live_threads(), 2u);
    }
    EXPECT_EQ(out.size(), 20u);
}

TEST(WorkerPool, HandlerHasOneThreadPerLogicalProcessor) {
    // The handler's pool has exactly std::thread::hardware_concurrency() threads.
    EXPECT_EQ(BridgeHandler::instance().pool().thread_count(), std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace tessarn::bridge
