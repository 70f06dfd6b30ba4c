// Platform channels with no native handler, as on this platform, and with a stand-in one.
#include <gtest/gtest.h>

#include "binary_messenger.h"
#include "bridge/core_lib.h"
#include "platform/autofill_provider.h"
#include "platform/method_channel.h"
#include "platform/otpauth_link.h"
#include "tessarn/shell/channels.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;
using tessarn::shell::EngineMessenger;
using tessarn::shell::MethodCall;
using tessarn::shell::MethodResponse;

namespace {

// Each test starts from a reset fake core and routes platform calls through its own messenger.
// TearDown clears that messenger again, so no later test reaches it after it is destroyed.
class ChannelsTest : public ::testing::Test, public WithGuiApp {
protected:
    void SetUp() override {
        ensureGuiApp();
        fake_core::reset();
        setPlatformMessenger(&messenger);
    }
    void TearDown() override { setPlatformMessenger(nullptr); }
    EngineMessenger messenger;
    AutofillProvider autofill;
};

// With no platform handler registered, every provider query resolves without failing: both
// booleans come back false, the divergence is empty, and disable and syncVault simply finish.
TEST_F(ChannelsTest, MissingHandlerIsAnAbsentFeature) {
    auto supported = autofill.isSupported();
    auto enabled = autofill.isEnabled();
    auto disabled = autofill.disable();
    auto synced = autofill.syncVault();
    auto divergence = autofill.extensionDivergence();
    // The then chains turn the typed futures into QFuture<void>, so all five fit in one
    // initializer list.
    for (auto f : {supported.then([](bool) {}), enabled.then([](bool) {}), disabled, synced,
                   divergence.then([](const std::optional<AutofillDivergence>&) {})}) {
        ASSERT_TRUE(waitFor(f));
        // waitForFinished rethrows a stored exception, so no throw means each future finished
        // normally.
        EXPECT_NO_THROW(f.waitForFinished());
    }
    EXPECT_FALSE(supported.result());
    EXPECT_FALSE(enabled.result());
    EXPECT_FALSE(divergence.result().has_value());
}

// A raw channel call, unlike the provider's wrappers, reports the missing handler as a
// MissingPluginException that names both the method and the channel.
TEST_F(ChannelsTest, RawCallWithoutHandlerFailsWithMissingPlugin) {
    MethodChannel channel(QString::fromLatin1(tessarn::shell::channels::kAutofill));
    auto call = channel.invokeMethod("enable", QVariantMap{});
    ASSERT_TRUE(waitFor(call));
    auto error = failureOf<MissingPluginException>(call);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains("enable"));
    EXPECT_TRUE(error->toString().contains("tessarn/autofill"));
}

TEST_F(ChannelsTest, EnableRaisesWhenTheCoreOrHandlerFails) {
    // Without a bound core the vault cannot be read: the failure reaches the caller.
    if (!CoreLib::instance().initialized()) {
        auto enable = autofill.enable("master");
        ASSERT_TRUE(waitFor(enable));
        EXPECT_ANY_THROW(enable.waitForFinished());
        return;
    }
    // With an initialised core this failure cannot be provoked, so the test is skipped.
    GTEST_SKIP() << "the shared binding is initialised";
}

TEST_F(ChannelsTest, AnswerTypesAreReadStrictly) {
    QVariant answer;
    messenger.setPlatformHandler(tessarn::shell::channels::kAutofill,
                                 [&answer](const MethodCall& call, auto reply) {
                                     if (call.method == "isEnabled") {
                                         reply(MethodResponse::success(true));
                                     } else {
                                         reply(MethodResponse::success(answer));
                                     }
                                 });
    answer = QStringLiteral("yes");
    auto supported = autofill.isSupported();
    ASSERT_TRUE(waitFor(supported));
    // A text answer where a boolean is expected reads as false, not as a truthy value.
    EXPECT_FALSE(supported.result());

    answer = QVariantMap{{"remote", QByteArray("R")}, {"ancestor", QByteArray("A")}};
    auto divergence = autofill.extensionDivergence();
    ASSERT_TRUE(waitFor(divergence));
    ASSERT_TRUE(divergence.result().has_value());
    EXPECT_EQ(divergence.result()->remote, "R");
    EXPECT_EQ(divergence.result()->ancestor, QByteArray("A"));

    // readDivergence rejects text in place of bytes for remote, a non-bytes ancestor and a non-map
    // answer. It accepts a map with no ancestor and leaves ancestor empty.
    EXPECT_FALSE(AutofillProvider::readDivergence(QVariantMap{{"remote", "text"}}));
    EXPECT_FALSE(AutofillProvider::readDivergence(
        QVariantMap{{"remote", QByteArray("R")}, {"ancestor", 5}}));
    EXPECT_FALSE(AutofillProvider::readDivergence(QVariantList{}));
    auto noAncestor = AutofillProvider::readDivergence(QVariantMap{{"remote", QByteArray("R")}});
    ASSERT_TRUE(noAncestor);
    EXPECT_FALSE(noAncestor->ancestor.has_value());
}

// init sends ready only once until resetForTests clears that state; after a reset, the next init
// sends ready again and installs its handler again.
TEST_F(ChannelsTest, OtpauthLinksArriveOnceInitialised) {
    int ready = 0;
    int received = 0;
    messenger.setPlatformHandler(tessarn::shell::channels::kOtpauth,
                                 [&](const MethodCall& call, auto reply) {
                                     if (call.method == "ready") ++ready;
                                     if (call.method == "received") ++received;
                                     reply(MethodResponse::success());
                                 });
    OtpauthLink::resetForTests();
    ASSERT_TRUE(waitFor(OtpauthLink::init()));
    // The handler is removed by hand so the test can see that the second init does not put it
    // back.
    messenger.setUiHandler(tessarn::shell::channels::kOtpauth, nullptr);
    ASSERT_TRUE(waitFor(OtpauthLink::init()));
    // The second init neither said "ready" again nor installed a handler again.
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(messenger.hasUiHandler(tessarn::shell::channels::kOtpauth));
    OtpauthLink::resetForTests();
    ASSERT_TRUE(waitFor(OtpauthLink::init()));
    EXPECT_TRUE(messenger.hasUiHandler(tessarn::shell::channels::kOtpauth));

    QVariant answer = "unset";
    messenger.invokeUi(tessarn::shell::channels::kOtpauth,
                       {"otpauth", QStringLiteral("otpauth://totp/A:b?secret=X")},
                       [&](const MethodResponse& r) { answer = r.value; });
    spin(50);
    // A link from the UI side is answered with a null value and is reported to the platform
    // handler once as received.
    EXPECT_TRUE(answer.isNull());
    EXPECT_EQ(received, 1);
    EXPECT_EQ(OtpauthLink::pending()->valueText(), "otpauth://totp/A:b?secret=X");
    // Other methods and non-text arguments are ignored.
    messenger.invokeUi(tessarn::shell::channels::kOtpauth, {"otpauth", 42}, {});
    messenger.invokeUi(tessarn::shell::channels::kOtpauth, {"other", "x"}, {});
    spin(50);
    // pending() shows the link without taking it; consume takes it, so a second consume returns
    // nothing.
    EXPECT_EQ(OtpauthLink::consume(), QStringLiteral("otpauth://totp/A:b?secret=X"));
    EXPECT_FALSE(OtpauthLink::consume().has_value());
}

// With no platform handler, the missing-plugin failure of the ready call does not reach init's
// future.
TEST_F(ChannelsTest, OtpauthReadyWithoutHandlerIsSwallowed) {
    OtpauthLink::resetForTests();
    auto init = OtpauthLink::init();
    ASSERT_TRUE(waitFor(init));
    EXPECT_NO_THROW(init.waitForFinished());
}

// A call whose answer never arrives (a handler that drops its reply, a messenger that goes with
// the answer still queued, as at shutdown) fails with a reason; the failure handler chained to
// it gets the failure instead of reading a result that was never set.
TEST_F(ChannelsTest, AnAnswerThatNeverArrivesFailsTheCall) {
    struct Row {
        const char* name;
        bool handlerAnswers;  // false: the handler drops its reply
    };
    for (const Row row : {Row{"reply dropped by the handler", false},
                          Row{"messenger gone with the call queued", true}}) {
        SCOPED_TRACE(row.name);
        // The test owns this messenger and passes it straight to the channel, so it can destroy
        // the messenger while the call is still queued.
        auto gone = std::make_unique<EngineMessenger>();
        gone->setPlatformHandler(tessarn::shell::channels::kOtpauth,
                                 [row](const MethodCall&, tessarn::shell::MethodReply reply) {
                                     if (row.handlerAnswers) reply(MethodResponse::success(7));
                                 });
        MethodChannel channel(QString::fromLatin1(tessarn::shell::channels::kOtpauth), gone.get());
        QFuture<QVariant> call = channel.invokeMethod(QStringLiteral("received"));
        bool handled = false;
        // onFailed runs in place of reading a result. Its value replaces the failure only in the
        // chained future; call itself stays failed, as checked below.
        QFuture<QVariant> swallowed = call.onFailed([&handled](const std::exception&) {
            handled = true;
            return QVariant(QStringLiteral("failed"));
        });
        if (row.handlerAnswers) {
            // Destroying the messenger while the answer is still queued must fail the call, not
            // leave it pending.
            gone.reset();  // the call and its answer are still queued
        } else {
            // The handler never calls reply; spinning gives the dropped reply time to turn into a
            // failure.
            spin(50);
        }
        ASSERT_TRUE(waitFor(swallowed));
        EXPECT_TRUE(handled);
        EXPECT_EQ(swallowed.result().toString(), "failed");
        auto error = failureOf<PlatformException>(call);
        ASSERT_TRUE(error);
        // Both routes end in the same PlatformException code.
        EXPECT_EQ(error->code(), "abandoned");
    }
}

// describe takes the issuer from the label's prefix before the colon, and an issuer parameter wins
// over that prefix. It percent-decodes and trims both parts, and a label with no colon is all
// account. Malformed escapes and text that is not a URI give both fields empty.
TEST(OtpauthDescribe, Links) {
    struct Row {
        const char* link;
        const char* account;
        const char* issuer;
    };
    const std::vector<Row> rows = {
        {"otpauth://totp/ACME%20Co:john.doe@email.com?secret=HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ&"
         "issuer=ACME%20Co",
         "john.doe@email.com", "ACME Co"},
        {"otpauth://totp/alice%20smith?secret=AB", "alice smith", ""},
        {"otpauth://totp/Label:bob?issuer=Param", "bob", "Param"},
        {"otpauth://hotp/%20Spaced%20:%20me%20?counter=1", "me", "Spaced"},
        {"otpauth://totp/bad%zzescape?secret=A", "", ""},
        {"otpauth://totp/bad%ff?secret=A", "", ""},
        {"otp auth://not a uri", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        const OtpauthDescription d = OtpauthLink::describe(QString::fromUtf8(row.link));
        EXPECT_EQ(d.account, QString::fromUtf8(row.account));
        EXPECT_EQ(d.issuer, QString::fromUtf8(row.issuer));
    }
}

}  // namespace
