// One Tessarn per session: the command line, the hand-over to the running process over a private
// session bus, the lock file without a bus, and the native side of the otpauth channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "binary_messenger.h"
#include "command_line.h"
#include "otpauth_links.h"
#include "single_instance.h"
#include "tessarn/shell/channels.h"
#include "test_app.h"

using namespace tessarn::shell;

namespace {

const QString kLink =
    QStringLiteral("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example");

using tessarn::shell::testing::ensureApp;

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// --- the command line ------------------------------------------------------------------------

struct LineRow {
    const char* name;
    QStringList arguments;
    CommandLine::Action action;
    QStringList links;
};

class CommandLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(CommandLineTest, Parses) {
    const LineRow& row = GetParam();
    const CommandLine line = parseCommandLine(row.arguments);
    EXPECT_EQ(line.action, row.action);
    EXPECT_EQ(line.links, row.links);
    if (row.action == CommandLine::Action::Refuse) {
        EXPECT_TRUE(line.message.startsWith("tessarn: ")) << line.message.toStdString();
        EXPECT_FALSE(line.message.contains(u'\n'));
    }
}

const QString kHotp = QStringLiteral("OTPAUTH://hotp/Bank?secret=JBSWY3DPEHPK3PXP&counter=3");
const QString kLong = QStringLiteral("otpauth://totp/x?secret=") + QString(20000, u'A');

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(LineRow{"Nothing", {}, CommandLine::Action::Run, {}},
                      LineRow{"OneLink", {kLink}, CommandLine::Action::Run, {kLink}},
                      LineRow{"TwoLinksInOrderAnyCaseOfScheme",
                              {kLink, kHotp},
                              CommandLine::Action::Run,
                              {kLink, kHotp}},
                      LineRow{"Help", {"--help"}, CommandLine::Action::Help, {}},
                      LineRow{"ShortHelp", {"-h", kLink}, CommandLine::Action::Help, {kLink}},
                      LineRow{"Version", {"--version"}, CommandLine::Action::Version, {}},
                      LineRow{"AFile", {"/home/ann/vault.kdbx"}, CommandLine::Action::Refuse, {}},
                      LineRow{"AWebLink", {"https://example.com"}, CommandLine::Action::Refuse, {}},
                      LineRow{"AnUnknownOption", {"--verbose"}, CommandLine::Action::Refuse, {}},
                      LineRow{"OneBadArgumentRefusesTheLinksToo",
                              {kLink, "otpauth:/x"},
                              CommandLine::Action::Refuse,
                              {}},
                      LineRow{
                          "ANewlineInTheArgument", {"bad\nline"}, CommandLine::Action::Refuse, {}},
                      LineRow{"ALinkFarTooLong", {kLong}, CommandLine::Action::Refuse, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- the real executable ---------------------------------------------------------------------

struct ProcessRun {
    int exitCode;
    QString out, err;
};

// Runs tessarn with a bus-less, private runtime folder (nothing of the user's session).
ProcessRun runTessarn(const QStringList& arguments, const QString& runtimeDir) {
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir + "/no-bus");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TESSARN_SHELL_DIR "/tessarn"), arguments);
    if (!app.waitForFinished(20000)) {
        app.kill();
        app.waitForFinished();
        return {-1, {}, {}};
    }
    return {app.exitCode(), QString::fromLocal8Bit(app.readAllStandardOutput()),
            QString::fromLocal8Bit(app.readAllStandardError())};
}

TEST(TessarnCommand, RefusesWhatIsNotALinkOrAnOptionInOneLine) {
    QTemporaryDir runtime;
    const ProcessRun refused = runTessarn({"--open", "vault.kdbx"}, runtime.path());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err,
              "tessarn: \"--open\" is not an otpauth:// link or a known option "
              "(see tessarn --help)\n");
    const ProcessRun version = runTessarn({"--version"}, runtime.path());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "tessarn " TESSARN_VERSION "\n");
}

// --- one instance ----------------------------------------------------------------------------

class SingleInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensureApp();
        s_daemon = new QProcess;
        s_daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (s_daemon->waitForReadyRead(10000)) {
            s_address = QString::fromLatin1(s_daemon->readLine().trimmed());
        }
    }
    static void TearDownTestSuite() {
        s_daemon->kill();
        s_daemon->waitForFinished();
        delete s_daemon;
        s_daemon = nullptr;
    }
    void SetUp() override {
        if (s_address.isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
        ASSERT_TRUE(m_runtime.isValid());
    }
    // Each start of the application is its own connection to the bus.
    QDBusConnection connection() {
        const QString name = QStringLiteral("start-%1").arg(++m_connections);
        QDBusConnection bus = QDBusConnection::connectToBus(s_address, name);
        m_names << name;
        return bus;
    }
    void TearDown() override {
        for (const QString& name : m_names) QDBusConnection::disconnectFromBus(name);
    }

    static inline QProcess* s_daemon = nullptr;
    static inline QString s_address;
    QTemporaryDir m_runtime;
    int m_connections = 0;
    QStringList m_names;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsLinksToTheFirstAndEnds) {
    SingleInstance first(connection(), m_runtime.path());
    ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    std::vector<QStringList> links;
    QStringList raised;
    QObject::connect(&first, &SingleInstance::linksReceived,
                     [&](const QStringList& l) { links.push_back(l); });
    QObject::connect(&first, &SingleInstance::activationRequested,
                     [&](const QString& token) { raised << token; });

    {
        SingleInstance second(connection(), m_runtime.path());
        const auto claim = second.claim({kLink}, {{"activation-token", "token-1"}});
        EXPECT_EQ(claim.outcome, SingleInstance::Outcome::HandedOver)
            << claim.message.toStdString();
        EXPECT_FALSE(second.isPrimary());
    }
    ASSERT_TRUE(waitFor([&] { return links.size() == 1; }));
    EXPECT_EQ(links.at(0), QStringList{kLink});
    ASSERT_EQ(raised.size(), 1);
    EXPECT_EQ(raised.at(0), "token-1");

    // A start without links only brings the window forward.
    SingleInstance third(connection(), m_runtime.path());
    EXPECT_EQ(third.claim({}, {}).outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_TRUE(waitFor([&] { return raised.size() == 2; }));
    EXPECT_EQ(links.size(), 1);
}

TEST_F(SingleInstanceTest, OpenOverTheBusTakesOnlyOtpauthLinks) {
    SingleInstance first(connection(), m_runtime.path());
    ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    int links = 0;
    QObject::connect(&first, &SingleInstance::linksReceived, [&] { ++links; });
    QDBusConnection caller = connection();
    QDBusMessage call = QDBusMessage::createMethodCall(
        SingleInstance::kBusName, SingleInstance::kObjectPath, SingleInstance::kInterface, "Open");
    call << QStringList{kLink, "file:///etc/passwd"} << QVariantMap{};
    const QDBusMessage answer = caller.call(call, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(answer.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    QCoreApplication::processEvents();
    EXPECT_EQ(links, 0);
}

TEST_F(SingleInstanceTest, TheNameComesFreeWhenTheFirstEnds) {
    {
        SingleInstance first(connection(), m_runtime.path());
        ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    }
    SingleInstance next(connection(), m_runtime.path());
    EXPECT_EQ(next.claim({kLink}, {}).outcome, SingleInstance::Outcome::Primary);
}

// Without a session bus the runtime folder's lock file decides; a start without a bus is also
// kept out while a bus-connected Tessarn runs, and a bus-connected one while a bus-less one does.
TEST_F(SingleInstanceTest, WithoutABusTheLockFileKeepsASecondOut) {
    {
        SingleInstance first(QDBusConnection(QString()), m_runtime.path());
        ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
        SingleInstance second(QDBusConnection(QString()), m_runtime.path());
        const auto refused = second.claim({kLink}, {});
        EXPECT_EQ(refused.outcome, SingleInstance::Outcome::Refused);
        EXPECT_TRUE(refused.message.contains("already running")) << refused.message.toStdString();
        SingleInstance onBus(connection(), m_runtime.path());
        EXPECT_EQ(onBus.claim({}, {}).outcome, SingleInstance::Outcome::Refused);
        // It gave the name back: the bus-less one is the only Tessarn.
        SingleInstance againOnBus(connection(), m_runtime.path());
        EXPECT_EQ(againOnBus.claim({}, {}).outcome, SingleInstance::Outcome::Refused);
    }
    SingleInstance onBus(connection(), m_runtime.path());
    ASSERT_EQ(onBus.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    SingleInstance busLess(QDBusConnection(QString()), m_runtime.path());
    EXPECT_EQ(busLess.claim({}, {}).outcome, SingleInstance::Outcome::Refused);
}

// --- the native side of "tessarn/otpauth" ----------------------------------------------------

TEST(OtpauthLinksTest, LinksWaitForTheListenerAndGoOneAtATime) {
    ensureApp();
    EngineMessenger messenger;
    OtpauthLinks native(&messenger);
    const QString second = QStringLiteral("otpauth://totp/Second?secret=JBSWY3DPEHPK3PXP");
    native.deliver({kLink, second});

    QStringList got;
    auto ask = [&](const char* method) {
        bool answered = false;
        messenger.invokePlatform(channels::kOtpauth, {method, {}},
                                 [&](const MethodResponse&) { answered = true; });
        waitFor([&] { return answered; });
    };
    messenger.setUiHandler(channels::kOtpauth, [&](const MethodCall& call, MethodReply reply) {
        if (call.method == "otpauth") got << call.arguments.toString();
        reply(MethodResponse::success());
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(got.isEmpty());  // nobody said "ready" yet

    ask("ready");
    ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
    EXPECT_EQ(got, QStringList{kLink});
    QCoreApplication::processEvents();
    EXPECT_EQ(got.size(), 1);  // the next waits until this one was taken
    ask("received");
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got.at(1), second);
    ask("received");
    EXPECT_TRUE(native.queued().isEmpty());

    // A listener that went away keeps a link queued for the next "ready".
    messenger.setUiHandler(channels::kOtpauth, nullptr);
    native.deliver({kLink});
    QCoreApplication::processEvents();
    waitFor([] { return false; }, 100);
    EXPECT_EQ(native.queued(), QStringList{kLink});
}

}  // namespace
