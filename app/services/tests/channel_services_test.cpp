/*
 * Tests the channel-backed services against a plug-in simulated in memory. Each call goes through
 * a method invoker that records the method name, then either answers from a key-value map or fails
 * with a channel-style exception. The suite registers one error translator, so channel failures
 * reach callers as platform ServiceErrors, while any other exception keeps its own type. The tests
 * check secure storage's method names and their order, the retry after a first failed write, calls
 * that never get an answer, the local-authentication biometric list and the file picker's
 * arguments.
 */
#include <gtest/gtest.h>
#include <QVariantMap>
#include <stdexcept>

#include "fakes.h"
#include "services/channel_services.h"

namespace tessarn::app {
namespace {

using testing::await;

// Stands for the platform channel's error class (code, message, details).
struct ChannelFailure : std::runtime_error {
    // Code and message are kept in their own fields apart from what(), because the translator
    // builds the ServiceError from these fields and not from the fixed "PlatformException" text.
    ChannelFailure(QString c, QString m)
        : std::runtime_error("PlatformException"), code(std::move(c)), message(std::move(m)) {}
    QString code, message;
};

// A native plug-in in the test: answers calls like the shell's plug-ins do.
struct FakePlugin {
    // Backing store for the storage tests; the fixture's default answer reads and writes it under
    // the call's "key" argument.
    QVariantMap items;
    // Every method name in call order, including calls that then fail, so a test can check the
    // exact sequence the service sends.
    QStringList calls;
    // Optional hook checked before answering: when it returns a failure, the call's future carries
    // that exception and answer is never called.
    std::function<std::optional<ChannelFailure>(const QString& method)> failWith;
    std::function<QVariant(const QString& method, const QVariantMap& args)> answer;

    // The invoker captures this, so the plug-in must outlive every service built from it; the
    // fixture member does.
    MethodInvoker invoker() {
        return [this](const QString& method, const QVariant& arguments) {
            calls << method;
            // Each call gets its own promise that is already finished when it is returned, so
            // awaiting it never waits on an event loop.
            QPromise<QVariant> promise;
            promise.start();
            if (failWith) {
                if (auto failure = failWith(method)) {
                    promise.setException(std::make_exception_ptr(*failure));
                    promise.finish();
                    return promise.future();
                }
            }
            // With no failure, the arguments go to answer through toMap(); an argument that is not
            // a map becomes an empty map, and so an empty key.
            promise.addResult(answer(method, arguments.toMap()));
            promise.finish();
            return promise.future();
        };
    }
};

class ChannelServices : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any test, so the translator is in place for every test
    // here. It claims only ChannelFailure and returns nullopt for anything else.
    static void SetUpTestSuite() {
        addErrorTranslator([](const std::exception& e) -> std::optional<ServiceError> {
            if (const auto* f = dynamic_cast<const ChannelFailure*>(&e))
                return ServiceError::platform(f->code, f->message);
            return std::nullopt;
        });
    }
    void SetUp() override {
        testing::ensureApp();
        // Default protocol: read gives the stored value, or an invalid QVariant for a missing key;
        // write and delete change the map and answer nothing; containsKey answers a bool; any
        // other method answers empty. A test may replace it.
        m_plugin.answer = [this](const QString& method, const QVariantMap& args) -> QVariant {
            const QString key = args.value("key").toString();
            if (method == "read") return m_plugin.items.value(key);
            if (method == "write") m_plugin.items.insert(key, args.value("value"));
            if (method == "delete") m_plugin.items.remove(key);
            if (method == "containsKey") return m_plugin.items.contains(key);
            return {};
        };
    }

    FakePlugin m_plugin;
};

TEST_F(ChannelServices, SecureStorageSpeaksThePluginsProtocol) {
    ChannelSecureStorage storage(m_plugin.invoker());
    // In this fake both storage configs reach the same map, so the value written with standard is
    // read back with biometric.
    EXPECT_EQ(await(storage.read("k", StorageConfig::standard)), std::nullopt);
    await(storage.write("k", "v", StorageConfig::standard));
    EXPECT_EQ(m_plugin.items.value("k"), "v");
    EXPECT_EQ(await(storage.read("k", StorageConfig::biometric)), "v");
    EXPECT_TRUE(await(storage.containsKey("k", StorageConfig::standard)));
    await(storage.remove("k", StorageConfig::standard));
    EXPECT_FALSE(await(storage.containsKey("k", StorageConfig::standard)));
    // The six service calls map one to one onto plug-in methods, and remove is sent as "delete".
    EXPECT_EQ(m_plugin.calls,
              QStringList({"read", "write", "read", "containsKey", "delete", "containsKey"}));
}

TEST_F(ChannelServices, ChannelErrorsBecomePlatformErrors) {
    // Held in a shared_ptr because secureWrite takes the storage that way.
    auto storage = std::make_shared<ChannelSecureStorage>(m_plugin.invoker());
    int writes = 0;
    m_plugin.failWith = [&](const QString& method) -> std::optional<ChannelFailure> {
        // Only the first write fails (writes goes from 0 to 1), so the retry inside secureWrite
        // succeeds on the second attempt; the count of 2 confirms it.
        if (method == "write" && writes++ == 0) return ChannelFailure("OtherError", "-25299");
        return std::nullopt;
    };
    // The duplicate-item retry works through the channel too.
    await(secureWrite(storage, "k", "v"));
    EXPECT_EQ(m_plugin.items.value("k"), "v");
    EXPECT_EQ(writes, 2);

    // From here every method fails, so read cannot succeed and must throw the translated error.
    m_plugin.failWith = [](const QString&) -> std::optional<ChannelFailure> {
        return ChannelFailure("AccessDenied", "the keyring is locked");
    };
    try {
        await(storage->read("k", StorageConfig::standard));
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::Platform);
        EXPECT_EQ(e.code(), "AccessDenied");
        // describeError shows the platform message and not its code.
        EXPECT_EQ(describeError(e), "the keyring is locked");
    }
}

TEST_F(ChannelServices, UnknownErrorsPropagateUnchanged) {
    // The future carries a logic_error that no translator claims.
    ChannelSecureStorage storage([](const QString&, const QVariant&) {
        QPromise<QVariant> promise;
        promise.start();
        promise.setException(std::make_exception_ptr(std::logic_error("no handler")));
        promise.finish();
        return promise.future();
    });
    // An untranslated exception keeps its own type and is not wrapped in a ServiceError.
    EXPECT_THROW(await(storage.write("k", "v", StorageConfig::standard)), std::logic_error);
}

// A handler that goes away without answering (its promise dropped, or finished empty) fails the
// call; reading the missing answer crashed the process.
TEST_F(ChannelServices, AHandlerThatNeverAnswersFailsTheCall) {
    // true: the promise is destroyed after start without finishing; false: it finishes with no
    // result. Both must end in a State ServiceError rather than in a read of a missing value.
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "promise dropped" : "finished without a result");
        ChannelSecureStorage storage([cancelled](const QString&, const QVariant&) {
            QPromise<QVariant> promise;
            promise.start();
            if (!cancelled) promise.finish();
            return promise.future();
        });
        try {
            (void)await(storage.read("k", StorageConfig::standard));
            FAIL() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::Kind::State);
        }
    }
}

TEST_F(ChannelServices, LocalAuthentication) {
    QVariantMap lastArgs;
    m_plugin.answer = [&](const QString& method, const QVariantMap& args) -> QVariant {
        lastArgs = args;
        if (method == "isDeviceSupported") return true;
        if (method == "getAvailableBiometrics")
            return QStringList{"fingerprint", "something-new", "face"};
        // authenticate answers true only for the reason "Unlock now", which shows that the reason
        // is sent under localizedReason.
        if (method == "authenticate") return args.value("localizedReason") == "Unlock now";
        return {};
    };
    ChannelLocalAuthentication auth(m_plugin.invoker());
    EXPECT_TRUE(await(auth.isDeviceSupported()));
    // canCheckBiometrics succeeds although the plug-in has no such method; the last check shows it
    // is never sent to the plug-in.
    EXPECT_TRUE(await(auth.canCheckBiometrics()));
    // "something-new" is dropped: only names the service knows become BiometricType values, and
    // their order is kept.
    EXPECT_EQ(await(auth.getAvailableBiometrics()),
              (QList<BiometricType>{BiometricType::fingerprint, BiometricType::face}));
    EXPECT_TRUE(await(auth.authenticate("Unlock now")));
    EXPECT_FALSE(await(auth.authenticate("other")));
    EXPECT_FALSE(m_plugin.calls.contains("canCheckBiometrics"));
}

TEST_F(ChannelServices, FilePicker) {
    QVariant answer;
    QVariantMap lastArgs;
    m_plugin.answer = [&](const QString&, const QVariantMap& args) {
        lastArgs = args;
        return answer;
    };
    const auto pick = channelFilePicker(m_plugin.invoker());
    // The first answer is an invalid QVariant, which the picker turns into nullopt, as for a
    // cancelled pick.
    EXPECT_EQ(await(pick()), std::nullopt);
    answer = QString("/home/a/v.kdbx");
    EXPECT_EQ(await(pick()), "/home/a/v.kdbx");
    EXPECT_EQ(m_plugin.calls, QStringList({"pickFile", "pickFile"}));
    // lastArgs holds the latest call's arguments; the picker asks for KeePass vault files only.
    EXPECT_EQ(lastArgs.value("filters").toStringList(), QStringList{"KeePass vault (*.kdbx)"});
}

}  // namespace
}  // namespace tessarn::app
