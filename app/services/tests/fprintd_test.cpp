// Biometric unlock through the shell's local-authentication plug-in, against a stand-in service
// with fprintd's interface on the private session bus of run_with_keyring.sh; skipped in the
// plain test run.
#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTimer>

#include "binary_messenger.h"
#include "plugins/plugins.h"
#include "services/biometric_auth.h"
#include "services/channel_services.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "tessarn/shell/channels.h"
#include "test_support.h"

namespace tessarn::app {
namespace {

using namespace std::chrono_literals;
using testing::await;

// The object path the fake hands out from GetDefaultDevice; its VerifyStatus signals are sent from
// this same path, so a client that listens on the returned device path receives them.
const QString kDevice = QStringLiteral("/net/reactivated/Fprint/Device/0");

// Answers every method call under the subtree it is registered on, and logs each member name in
// calls in arrival order so tests can check the sequence. The public fields choose the answers,
// and they may be changed between calls. Members it does not know, such as VerifyStop or Release,
// get an empty reply.
class FakeFprintd final : public QDBusVirtualObject {
public:
    bool hasDevice = true;
    QStringList enrolled = {"right-index-finger"};
    bool claimFails = false;
    // VerifyStatus signals sent after VerifyStart: (result, done).
    std::vector<std::pair<QString, bool>> verifyStatus = {{"verify-match", true}};
    QStringList calls;

    // Nothing is introspected; callers reach the fake only by calling its methods directly.
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // The copy is captured by value in the timers below, so signals can still be sent after
        // this call returns.
        QDBusConnection bus(connection);
        const QString member = message.member();
        calls << member;
        if (member == "GetDefaultDevice") {
            if (!hasDevice) return error(bus, message, "net.reactivated.Fprint.Error.NoSuchDevice");
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kDevice))));
        } else if (member == "ListEnrolledFingers") {
            if (enrolled.isEmpty())
                return error(bus, message, "net.reactivated.Fprint.Error.NoEnrolledPrints");
            bus.send(message.createReply(enrolled));
        } else if (member == "Claim") {
            if (claimFails) return error(bus, message, "net.reactivated.Fprint.Error.AlreadyInUse");
            bus.send(message.createReply());
        } else if (member == "VerifyStart") {
            bus.send(message.createReply());
            int delay = 20;
            for (const auto& [result, done] : verifyStatus) {
                // The binding values are copied into the lambda, so each timer keeps its own pair
                // after the loop moves on.
                QTimer::singleShot(delay, [bus, result = result, done = done]() mutable {
                    QDBusMessage signal = QDBusMessage::createSignal(
                        kDevice, "net.reactivated.Fprint.Device", "VerifyStatus");
                    signal << result << done;
                    bus.send(signal);
                });
                delay += 20;
            }
        } else {
            bus.send(message.createReply());
        }
        // Every message counts as handled, whether it was answered with a reply or with an error.
        return true;
    }

private:
    static bool error(QDBusConnection& bus, const QDBusMessage& message, const QString& name) {
        // The error name is the full dotted name, and the message is its last section:
        // "net.reactivated.Fprint.Error.NoSuchDevice" gives "NoSuchDevice".
        bus.send(message.createErrorReply(name, name.section('.', -1)));
        return true;
    }
};

// A machine without a system bus (a container, a minimal session): every question is answered
// at once, as "not available", instead of never.
TEST(FprintdWithoutBus, AnswersNotAvailableAtOnce) {
    testing::ensureApp();
    shell::EngineMessenger messenger;
    // A connection under a name that was never connected stands in for a missing bus. The empty
    // service name and the 5 s limit still let the plug-in install. Every answer must then come
    // within the await limits.
    shell::LocalAuthPlugin::install(
        &messenger, {QDBusConnection(QStringLiteral("tessarn-no-such-bus")), QString(), 5s});
    ChannelLocalAuthentication auth(platformChannel(shell::channels::kLocalAuth, &messenger));
    EXPECT_FALSE(await(auth.isDeviceSupported(), 5s));
    EXPECT_THROW(await(auth.authenticate(QStringLiteral("Unlock")), 5s), ServiceError);
    const BiometricAuth biometrics(std::make_shared<ChannelLocalAuthentication>(auth));
    // BiometricAuth turns the throwing authenticate into a plain false.
    EXPECT_FALSE(await(biometrics.prompt(QStringLiteral("Unlock")), 5s));
}

// Each test runs the fake under a fresh well-known name on the shared session bus, so one test's
// registration never answers another test.
class SessionBusFprintd : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariable("TESSARN_SECRET_SERVICE") != "1")
            GTEST_SKIP() << "needs the private session bus of run_with_keyring.sh";
        testing::ensureApp();
        // Names run Test1, Test2 and so on. The same string also names a separate connection, so
        // the fake answers on a connection of its own rather than on sessionBus(), which the
        // plug-in calls from.
        m_service = QStringLiteral("net.reactivated.Fprint.Test%1").arg(++s_counter);
        m_serviceBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_service);
        ASSERT_TRUE(m_serviceBus.isConnected());
        // SubPath lets the device path below this root, kDevice, reach the same fake.
        ASSERT_TRUE(m_serviceBus.registerVirtualObject("/net/reactivated/Fprint", &m_fake,
                                                       QDBusConnection::SubPath));
        ASSERT_TRUE(m_serviceBus.registerService(m_service));
    }
    void TearDown() override {
        // A skipped SetUp never connects, so only a real registration is undone here.
        if (m_serviceBus.isConnected()) {
            m_serviceBus.unregisterObject("/net/reactivated/Fprint",
                                          QDBusConnection::UnregisterTree);
            m_serviceBus.unregisterService(m_service);
            QDBusConnection::disconnectFromBus(m_service);
        }
        SecureStorage::setCurrent(nullptr);
    }
    // The service as the application reaches it: over the channel to the shell's plug-in.
    ChannelLocalAuthentication facility(std::chrono::milliseconds timeout = 5s,
                                        const QString& service = {}) {
        // The plug-in is installed again on each call. The service defaults to the fake's name;
        // passing another name points the plug-in at a name nobody owns.
        shell::LocalAuthPlugin::install(
            &m_messenger,
            {QDBusConnection::sessionBus(), service.isEmpty() ? m_service : service, timeout});
        return ChannelLocalAuthentication(
            platformChannel(shell::channels::kLocalAuth, &m_messenger));
    }

    static inline int s_counter = 0;
    shell::EngineMessenger m_messenger;
    FakeFprintd m_fake;
    QString m_service;
    // The default is an unconnected connection, which TearDown uses to tell a skipped setup.
    QDBusConnection m_serviceBus{QString()};
};

TEST_F(SessionBusFprintd, AReaderWithAnEnrolledFingerIsAFingerprint) {
    auto auth = facility();
    EXPECT_TRUE(await(auth.isDeviceSupported()));
    EXPECT_TRUE(await(auth.canCheckBiometrics()));
    EXPECT_EQ(await(auth.getAvailableBiometrics()),
              QList<BiometricType>{BiometricType::fingerprint});

    const BiometricAuth biometrics(std::make_shared<ChannelLocalAuthentication>(auth));
    EXPECT_TRUE(await(biometrics.isAvailable()));
    EXPECT_EQ(await(biometrics.getKind()), BiometricKind::fingerprint);
}

TEST_F(SessionBusFprintd, NoEnrolledFingerOrNoReader) {
    m_fake.enrolled.clear();
    auto auth = facility();
    EXPECT_TRUE(await(auth.isDeviceSupported()));
    EXPECT_TRUE(await(auth.getAvailableBiometrics()).isEmpty());
    // Changing the fake after the facility is built changes the next answer, so the plug-in asks
    // the bus on every call.
    m_fake.hasDevice = false;
    EXPECT_FALSE(await(auth.isDeviceSupported()));
    EXPECT_THROW(await(auth.getAvailableBiometrics()), ServiceError);
    // No fprintd on the bus at all.
    auto absent = facility(5s, "net.reactivated.Fprint.None");
    EXPECT_FALSE(await(absent.isDeviceSupported()));
    EXPECT_THROW(await(absent.authenticate("x")), ServiceError);
    const BiometricAuth biometrics(std::make_shared<ChannelLocalAuthentication>(absent));
    EXPECT_FALSE(await(biometrics.prompt("x")));
}

TEST_F(SessionBusFprintd, AMatchAfterARetryPassesAndReleasesTheReader) {
    m_fake.verifyStatus = {{"verify-retry-scan", false}, {"verify-match", true}};
    auto auth = facility();
    EXPECT_TRUE(await(auth.authenticate("Unlock your Tessarn vault")));
    // The exact list shows that a retry status does not end verification, that the match does, and
    // that the reader is stopped and released afterwards. No ListEnrolledFingers call is made
    // during authenticate.
    EXPECT_EQ(m_fake.calls,
              QStringList({"GetDefaultDevice", "Claim", "VerifyStart", "VerifyStop", "Release"}));
}

TEST_F(SessionBusFprintd, ANoMatchOrABusyReaderFails) {
    m_fake.verifyStatus = {{"verify-no-match", true}};
    auto auth = facility();
    EXPECT_FALSE(await(auth.authenticate("x")));
    EXPECT_TRUE(m_fake.calls.endsWith("Release"));

    m_fake.calls.clear();
    // A refused Claim gives false rather than an error, and verification never starts.
    m_fake.claimFails = true;
    EXPECT_FALSE(await(auth.authenticate("x")));
    EXPECT_FALSE(m_fake.calls.contains("VerifyStart"));
}

TEST_F(SessionBusFprintd, NoAnswerFromTheReaderTimesOut) {
    m_fake.verifyStatus.clear();
    // With no status signal ever sent, the 300 ms limit ends the wait as a failed attempt; the
    // reader is still stopped and released.
    auto auth = facility(300ms);
    EXPECT_FALSE(await(auth.authenticate("x")));
    EXPECT_TRUE(m_fake.calls.endsWith("Release"));
    EXPECT_TRUE(m_fake.calls.contains("VerifyStop"));
}

}  // namespace
}  // namespace tessarn::app
