// The UI-side binding: initialisation, reply ports and reply decoding, against a stand-in core
// that answers through the real post function.
#include <gtest/gtest.h>

#include "bridge/api.h"
#include "bridge/core_lib.h"
#include "bridge/errors.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

// Builds a reply as the core sends it: one status byte, then whatever the optional payload
// callback writes. An empty std::function is false, so with no callback the reply is the lone
// status byte; reply(2), for example, is exactly one byte.
QByteArray reply(quint8 status, const std::function<void(WireWriter&)>& payload = {}) {
    WireWriter w;
    w.writeU8(status);
    if (payload) payload(w);
    return w.take();
}

// Each test binds a CoreLib member of its own. SetUp clears fake_core's recorded calls, counters
// and canned replies, so nothing carries over from the previous test.
class CoreLibTest : public ::testing::Test, public WithGuiApp {
protected:
    void SetUp() override {
        ensureGuiApp();
        fake_core::reset();
    }
    // A bound CoreLib of its own (the application's singleton stays untouched).
    void initLib() {
        auto init = lib.init(fake_core::resolver());
        // An ASSERT inside this void helper returns only from the helper. The calling test keeps
        // running after a fatal failure here unless it checks for one.
        ASSERT_TRUE(waitFor(init));
        init.waitForFinished();  // rethrows a failure
        ASSERT_TRUE(lib.initialized());
    }
    CoreLib lib;
};

TEST_F(CoreLibTest, InitBindsHandsOverTheRuntimeAndRunsInitApp) {
    initLib();
    const auto& s = fake_core::state();
    ASSERT_NE(s.post, nullptr);
    ASSERT_NE(s.runtimeApi, nullptr);
    EXPECT_EQ(s.runtimeApi->major, 2);
    bool hasPost = false;
    // The runtime function table is walked until an entry whose name is null, so the table must
    // end with such an entry.
    for (auto* f = s.runtimeApi->functions; f->name; ++f) {
        if (std::string(f->name) == TESSARN_RUNTIME_POST_MESSAGE) hasPost = f->function != nullptr;
    }
    EXPECT_TRUE(hasPost);
    // After init exactly one call has reached the core: init_app, with no arguments. init itself
    // sends nothing else through the bridge.
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].id, TESSARN_BRIDGE_FN_INIT_APP);
    EXPECT_TRUE(s.calls[0].args.isEmpty());
    // The reply's bytes were taken over and released exactly once.
    EXPECT_EQ(s.finalized, 1);
}

TEST_F(CoreLibTest, ContentHashMismatchLeavesTheBridgeUninitialised) {
    // XOR with a nonzero constant always yields a hash that differs from the expected one. Both
    // numbers stay known, so the message can be checked for each.
    fake_core::state().contentHash = CoreLib::kContentHash ^ 0x5a5a;
    auto init = lib.init(fake_core::resolver());
    ASSERT_TRUE(waitFor(init));
    auto error = failureOf<StateError>(init);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains(QString::number(CoreLib::kContentHash)));
    EXPECT_TRUE(error->toString().contains(QString::number(CoreLib::kContentHash ^ 0x5a5a)));
    EXPECT_TRUE(error->toString().contains("out of sync"));
    EXPECT_FALSE(lib.initialized());
    // The hash check fails init before anything is dispatched, so not even init_app reached the
    // core.
    EXPECT_TRUE(fake_core::state().calls.empty());
    // api() throws rather than handing out an unbound API.
    EXPECT_THROW(lib.api(), StateError);
    // Nothing was handed over, so the core never posts to this side.
    EXPECT_EQ(fake_core::state().post, nullptr);

    // A later init with matching sides still works: nothing was left half-bound.
    fake_core::state().contentHash = CoreLib::kContentHash;
    initLib();
}

TEST_F(CoreLibTest, MissingEntryPointNamesIt) {
    // The resolver is made to miss the dispatch symbol. The resulting error must say which symbol
    // was missing.
    fake_core::state().missingSymbols = {"bridge_dispatch"};
    auto init = lib.init(fake_core::resolver());
    ASSERT_TRUE(waitFor(init));
    auto error = failureOf<SymbolLookupError>(init);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains("bridge_dispatch"));
    EXPECT_FALSE(lib.initialized());
}

TEST_F(CoreLibTest, RefusedRuntimeTableFailsInit) {
    // With the core answering -1 when handed the runtime table, init fails with a StateError and
    // the lib stays unbound.
    fake_core::state().runtimeApiResult = -1;
    auto init = lib.init(fake_core::resolver());
    ASSERT_TRUE(waitFor(init));
    EXPECT_TRUE(failureOf<StateError>(init));
    EXPECT_FALSE(lib.initialized());
}

TEST_F(CoreLibTest, InitialisingTwiceIsAStateErrorAndKeepsTheBinding) {
    initLib();
    auto again = lib.init(fake_core::resolver());
    ASSERT_TRUE(waitFor(again));
    auto error = failureOf<StateError>(again);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains("twice"));
    EXPECT_TRUE(lib.initialized());
    // A call made after the refused second init still completes, which shows the first binding
    // survived.
    auto state = lib.api().coreApiState();
    ASSERT_TRUE(waitFor(state));
    EXPECT_FALSE(state.result().unlocked);
}

TEST_F(CoreLibTest, StatusOneIsCoreExceptionCarryingTheCoreText) {
    initLib();
    // A status-1 payload is the core's message string followed by a u32 error code. Here 4 decodes
    // to VaultLocked.
    fake_core::state().reply = [](const fake_core::Call&) {
        return std::optional(reply(1, [](WireWriter& w) {
            w.writeString("vault is locked\n\nStack backtrace:\n   0: somewhere");
            w.writeU32(4);
        }));
    };
    auto call = lib.api().coreApiSaveVault();
    ASSERT_TRUE(waitFor(call));
    auto error = failureOf<CoreException>(call);
    ASSERT_TRUE(error);
    // The message keeps the core's whole text, backtrace included, so only its start is compared.
    EXPECT_TRUE(error->message().startsWith("vault is locked\n"));
    EXPECT_TRUE(error->toString().startsWith("CoreException(vault is locked"));
    EXPECT_TRUE(error->toString().endsWith(")"));
    EXPECT_EQ(error->code(), ErrorCode::VaultLocked);
}

TEST_F(CoreLibTest, StatusOneCarriesTheCodeAndAnUnknownOneIsOther) {
    initLib();
    struct Row {
        const char* name;
        quint32 number;
        QByteArray after;  // what a newer core might send after the code
        ErrorCode code;
    };
    // Known numbers map to their codes. Unknown ones, including 4000 and 0xffffffff, fall back to
    // Other. Bytes after the code are ignored, as the last row shows: 9 still decodes to
    // OpenFailed.
    const std::vector<Row> rows = {
        {"wrong password", 1, {}, ErrorCode::IncorrectKey},
        {"remote copy", 2, {}, ErrorCode::RemoteIncorrectKey},
        {"other", 0, {}, ErrorCode::Other},
        {"a newer core's code", 4000, {}, ErrorCode::Other},
        {"the largest number", 0xffffffffu, {}, ErrorCode::Other},
        {"more after the code", 9, QByteArray("\x01\x02", 2), ErrorCode::OpenFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stored reply outlives this iteration, so it keeps its own copy of the row. The inner
        // lambda borrows that copy and runs while the outer lambda is alive.
        fake_core::state().reply = [row](const fake_core::Call&) {
            return std::optional(reply(1, [&row](WireWriter& w) {
                w.writeString("the text");
                w.writeU32(row.number);
                for (char c : row.after) w.writeU8(static_cast<quint8>(c));
            }));
        };
        // The arguments do not matter, because the reply is fixed.
        auto call = lib.api().coreApiOpenVault("v", "n", "p", std::nullopt);
        ASSERT_TRUE(waitFor(call));
        auto error = failureOf<CoreException>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), "the text");
        EXPECT_EQ(error->code(), row.code) << errorCodeName(error->code());
    }
}

TEST_F(CoreLibTest, StatusThreeIsCoreFault) {
    initLib();
    fake_core::state().reply = [](const fake_core::Call&) {
        // Status 3 carries only a message string and decodes to a CoreFault.
        return std::optional(reply(3, [](WireWriter& w) { w.writeString("poisoned lock"); }));
    };
    auto call = lib.api().coreApiEntry("id");
    ASSERT_TRUE(waitFor(call));
    auto fault = failureOf<CoreFault>(call);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message(), "poisoned lock");
    EXPECT_EQ(fault->toString(), "CoreFault(poisoned lock)");
    // failureOf<CoreException> finds nothing for a fault, so handlers for ordinary core errors do
    // not see it.
    EXPECT_FALSE(failureOf<CoreException>(call));
}

TEST_F(CoreLibTest, StatusOneWithoutErrorDecoderNamesTheGap) {
    initLib();
    fake_core::state().reply = [](const fake_core::Call&) {
        return std::optional(reply(1, [](WireWriter& w) { w.writeString("odd"); }));
    };
    // The .then() turns the state future into a void future, so both calls fit in one initializer
    // list. Neither call has a decoder for status 1, and each fails with a StateError naming that
    // gap.
    for (auto call : {lib.api().coreApiState().then([](const SessionState&) {}),
                      lib.api().coreApiLockVault()}) {
        ASSERT_TRUE(waitFor(call));
        auto error = failureOf<StateError>(call);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().contains("no error decoder"));
    }
}

TEST_F(CoreLibTest, MalformedRepliesFailWithFormatErrors) {
    initLib();
    struct Row {
        const char* name;
        QByteArray bytes;
    };
    // Each row breaks the wire format one way: invalid UTF-8 in a string, a negative length, a
    // length longer than the bytes present, a byte left over after the expected string, no status
    // byte at all, and an unknown status. Every one surfaces as a FormatError.
    const std::vector<Row> rows = {
        {"invalid UTF-8", reply(0, [](WireWriter& w) { w.writeBytes(QByteArray("\xff", 1)); })},
        {"negative length", reply(0, [](WireWriter& w) { w.writeI32(-1); })},
        {"cut short", reply(0, [](WireWriter& w) { w.writeI32(10); })},
        {"trailing byte", reply(0,
                                [](WireWriter& w) {
                                    w.writeString("id");
                                    w.writeU8(0);
                                })},
        {"empty", QByteArray()},
        {"unknown status", reply(2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake_core::state().reply = [bytes = row.bytes](const fake_core::Call&) {
            return std::optional(bytes);
        };
        // addEntry's success payload is a single string, so in the trailing-byte row the extra
        // byte after "id" is what makes the decode fail.
        auto call = lib.api().coreApiAddEntry(EntryInput{});
        ASSERT_TRUE(waitFor(call));
        EXPECT_TRUE(failureOf<FormatError>(call));
    }
}

TEST_F(CoreLibTest, RepliesInAnyOrderCompleteTheirOwnCalls) {
    initLib();
    // Returning nullopt leaves calls unanswered. The test then posts the replies itself through
    // each call's recorded port.
    fake_core::state().reply = [](const fake_core::Call&) { return std::nullopt; };
    auto first = lib.api().coreApiAddEntry(EntryInput{
        .title = "a", .username = "", .password = "", .url = "", .notes = "", .otp = std::nullopt});
    auto second = lib.api().coreApiAddEntry(EntryInput{
        .title = "b", .username = "", .password = "", .url = "", .notes = "", .otp = std::nullopt});
    const auto calls = fake_core::state().calls;
    ASSERT_EQ(calls.size(), 3u);  // init_app, then the two
    // Each call gets a port of its own.
    EXPECT_NE(calls[1].port, calls[2].port);
    EXPECT_TRUE(
        fake_core::post(calls[2].port, reply(0, [](WireWriter& w) { w.writeString("B"); })));
    ASSERT_TRUE(waitFor(second));
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(second.result(), "B");
    EXPECT_TRUE(
        fake_core::post(calls[1].port, reply(0, [](WireWriter& w) { w.writeString("A"); })));
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(first.result(), "A");
    // A second message on a closed port is refused, and the core keeps its bytes.
    spin(20);
    const int finalized = fake_core::state().finalized;
    // A port takes one message only. A second post returns false, and the unchanged finalized
    // count shows that this side did not take over those bytes.
    EXPECT_FALSE(fake_core::post(calls[1].port, reply(0)));
    EXPECT_EQ(fake_core::state().finalized, finalized);
}

TEST_F(CoreLibTest, ShutdownFailsEveryOpenCallAndRefusesLateReplies) {
    initLib();
    fake_core::state().reply = [](const fake_core::Call&) { return std::nullopt; };
    auto pending = lib.api().coreApiSaveVault();
    auto other = lib.api().coreApiOtpCode("x");
    // This is the port of the last call, taken before shutdown closes it.
    const TessarnPort port = fake_core::state().calls.back().port;
    lib.shutdown();
    ASSERT_TRUE(waitFor(pending));
    ASSERT_TRUE(waitFor(other));
    EXPECT_TRUE(failureOf<StateError>(pending));
    EXPECT_TRUE(failureOf<StateError>(other));
    // The core's shutdown callback runs once for a single shutdown.
    EXPECT_EQ(fake_core::state().shutdownCallbacks, 1);
    // The core's late reply is refused (it releases the bytes itself).
    EXPECT_FALSE(fake_core::post(port, reply(0)));
    // Calls after shutdown fail at once instead of waiting.
    auto late = lib.api().coreApiState();
    // The short timeout checks that the failure comes at once rather than after waiting for a
    // reply.
    ASSERT_TRUE(waitFor(late, 1000));
    EXPECT_TRUE(failureOf<StateError>(late));
}

TEST_F(CoreLibTest, TopLevelFunctionsBeforeInitRaiseAndSendNothing) {
    // The test needs the process-wide singleton unbound, so it is skipped if another test in this
    // binary has already bound it.
    if (CoreLib::instance().initialized()) GTEST_SKIP() << "the shared binding is initialised";
    auto call = bridge::listEntries();
    ASSERT_TRUE(waitFor(call, 1000));
    auto error = failureOf<StateError>(call);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains("CoreLib.init"));
    EXPECT_TRUE(fake_core::state().calls.empty());
}

TEST_F(CoreLibTest, EqualRepliesDecodeToEqualRecordsWithEqualHashes) {
    initLib();
    const QByteArray payload = reply(0, [](WireWriter& w) {
        // The list reply is a count followed by that many encoded summaries, here exactly one.
        w.writeI32(1);
        encode(w, EntrySummary{"id-1", "Mail", "ann", "https://mail.example", true, false});
    });
    fake_core::state().reply = [payload](const fake_core::Call&) { return std::optional(payload); };
    auto a = lib.api().coreApiListEntries(std::nullopt);
    auto b = lib.api().coreApiListEntries(std::nullopt);
    ASSERT_TRUE(waitFor(a));
    ASSERT_TRUE(waitFor(b));
    ASSERT_EQ(a.result().size(), 1);
    EXPECT_EQ(a.result()[0], b.result()[0]);
    // Equal records must also hash equally, so they can serve as keys in hashed containers.
    EXPECT_EQ(qHash(a.result()[0]), qHash(b.result()[0]));
    EntrySummary changed = a.result()[0];
    changed.hasPasskey = true;
    // A change to one flag makes the records unequal, so equality covers that field.
    EXPECT_NE(changed, a.result()[0]);
}

}  // namespace

namespace {

// Deleting the registry while a port is open fails that port's reply with a StateError. The
// failure also reaches continuations chained on the reply, such as this then().
TEST(PortRegistry, DestroyingTheRegistryFailsItsOpenPorts) {
    ensureGuiApp();
    auto* registry = new PortRegistry();
    PortRegistry::Port port = registry->open();
    auto decoded = port.reply.then([](const QByteArray& bytes) { return bytes.size(); });
    delete registry;
    ASSERT_TRUE(waitFor(decoded, 1000));
    EXPECT_TRUE(failureOf<StateError>(decoded));
    // Its ports are gone: a late reply is refused.
    TessarnMessage message{};
    message.type = TESSARN_MESSAGE_EXTERNAL_BYTES;
    // postMessage is static and finds ports by id. Once the registry is gone the id is unknown and
    // the post is refused.
    EXPECT_FALSE(PortRegistry::postMessage(port.id, &message));
}

TEST(PortRegistry, UnreadableMessageTypesFailTheCall) {
    ensureGuiApp();
    PortRegistry registry;
    PortRegistry::Port port = registry.open();
    TessarnMessage message{};
    message.type = TESSARN_MESSAGE_INT64;
    message.value.as_int64 = 7;
    // The port accepts an int64 message, but a reply must be bytes, so the call fails with a
    // FormatError instead of hanging.
    EXPECT_TRUE(PortRegistry::postMessage(port.id, &message));
    ASSERT_TRUE(waitFor(port.reply, 1000));
    EXPECT_TRUE(failureOf<FormatError>(port.reply));
}

}  // namespace
