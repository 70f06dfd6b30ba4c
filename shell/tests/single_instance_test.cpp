// One Tessarn per session: the command line, the hand-over to the running process over a private
// session bus, the lock file without a bus, and the native side of the otpauth channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
    QStringLiteral("otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example");

using tessarn::shell::testing::ensureApp;

// Pumps the event loop in 5 ms slices until done() holds or ms milliseconds pass, then asks done()
// once more, so a condition that turns true right at the deadline still counts as success.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// --- the command line ------------------------------------------------------------------------

struct LineRow {
    // Becomes the instance's test name through the lambda at the end of INSTANTIATE_TEST_SUITE_P,
    // so it must stay a valid gtest name with no spaces or dashes.
    const char* name;
    QStringList arguments;  // "@" stands for a folder holding vault.kdbx, notes.txt and sub/
    CommandLine::Action action;
    // The links expected back, in argument order.
    QStringList links;
    QString vaultFile;    // "@" as above
    // Checked only when the expected action is Refuse; the other rows leave it empty.
    const char* refusal;  // a part of the refusal's line
};

// All rows share one temporary folder, built once for the suite, so they can name an existing
// vault, an existing non-vault and a folder.
class CommandLineTest : public ::testing::TestWithParam<LineRow> {
protected:
    static void SetUpTestSuite() {
        ensureApp();
        s_dir = new QTemporaryDir;
        // sub/ serves both as the folder the command ran in and as the folder argument of the
        // AFolder row.
        QDir(s_dir->path()).mkdir("sub");
        QFile vault(s_dir->path() + "/vault.kdbx");
        vault.open(QIODevice::WriteOnly);
        // The two KDBX signatures, then the start of a header.
        vault.write(QByteArray::fromHex("03d9a29a67fb4bb5010004000200100031c1f2e6bf714350"));
        vault.close();
        QFile notes(s_dir->path() + "/notes.txt");
        notes.open(QIODevice::WriteOnly);
        // These bytes match no vault signature, so the parser must tell a wrong file apart from a
        // missing one.
        notes.write("not a vault at all\n");
    }
    static void TearDownTestSuite() { delete s_dir; }
    // Replaces every "@", which is safe because none of the links used in the rows contains one.
    static QString expand(QString text) { return text.replace("@", s_dir->path()); }
    static QTemporaryDir* s_dir;
};
// Defined out of class because it is a plain static member, unlike the static inline members of
// SingleInstanceTest.
QTemporaryDir* CommandLineTest::s_dir = nullptr;

TEST_P(CommandLineTest, Parses) {
    const LineRow& row = GetParam();
    // The program path comes first, as in argv; the "Nothing" row shows it is never read as a link
    // or a vault.
    QStringList arguments{"/usr/bin/tessarn"};
    for (const QString& argument : row.arguments) arguments << expand(argument);
    // Relative paths are taken from the folder the command ran in.
    const CommandLine line = parseCommandLine(arguments, s_dir->path() + "/sub");
    EXPECT_EQ(line.action, row.action);
    EXPECT_EQ(line.links, row.links);
    EXPECT_EQ(line.vaultFile, expand(row.vaultFile));
    // A refusal is printed as one line starting with "tessarn: ", so the message may not contain a
    // newline.
    if (row.action == CommandLine::Action::Refuse) {
        EXPECT_TRUE(line.message.startsWith("tessarn: ")) << line.message.toStdString();
        EXPECT_FALSE(line.message.contains(u'\n'));
        EXPECT_TRUE(line.message.contains(QString::fromUtf8(row.refusal)))
            << line.message.toStdString();
    }
}

// The upper-case scheme checks that "otpauth" is matched without regard to case; it is also an
// HOTP link with a counter.
const QString kHotp = QStringLiteral("OTPAUTH://hotp/Bank?secret=JBFHX9CSUMMI2IFV&counter=3");
// About 20000 characters long, so the parser refuses it as an invalid link even though its form is
// right.
const QString kLong = QStringLiteral("otpauth://totp/x?secret=") + QString(20000, u'A');
using A = CommandLine::Action;

// Among the rows: a help option beats any links; the same vault given in two spellings counts as
// one; a single bad argument refuses the whole line, links included; and a newline in an argument
// is shown as '?' so the refusal stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        LineRow{"Nothing", {}, A::Run, {}, {}, ""},
        LineRow{"OneLink", {kLink}, A::Run, {kLink}, {}, ""},
        LineRow{"TwoLinksInOrderAnyCaseOfScheme", {kLink, kHotp}, A::Run, {kLink, kHotp}, {}, ""},
        LineRow{"Help", {"--help"}, A::Help, {}, {}, ""},
        LineRow{"ShortHelpWins", {"-h", kLink}, A::Help, {}, {}, ""},
        LineRow{"Version", {"--version"}, A::Version, {}, {}, ""},
        LineRow{"ShortVersion", {"-v"}, A::Version, {}, {}, ""},
        LineRow{"AVaultFile", {"@/vault.kdbx"}, A::Run, {}, "@/vault.kdbx", ""},
        LineRow{"ARelativeVaultPath", {"../vault.kdbx"}, A::Run, {}, "@/vault.kdbx", ""},
        LineRow{"AFileUri", {"file://@/vault.kdbx"}, A::Run, {}, "@/vault.kdbx", ""},
        LineRow{"AVaultAndLinks", {kLink, "@/vault.kdbx"}, A::Run, {kLink}, "@/vault.kdbx", ""},
        LineRow{
            "TheSameVaultTwice", {"@/vault.kdbx", "../vault.kdbx"}, A::Run, {}, "@/vault.kdbx", ""},
        LineRow{"AMissingFile", {"/home/ann/vault.kdbx"}, A::Refuse, {}, {}, "does not exist"},
        LineRow{"AFileThatIsNoVault",
                {"@/notes.txt"},
                A::Refuse,
                {},
                {},
                "is not a KeePass vault file"},
        LineRow{"AFolder", {"@/sub"}, A::Refuse, {}, {}, "is not a file"},
        LineRow{"ARemoteFileUri",
                {"file://host/vault.kdbx"},
                A::Refuse,
                {},
                {},
                "not a file on this computer"},
        LineRow{"AWebLink",
                {"https://example.com"},
                A::Refuse,
                {},
                {},
                "not an otpauth:// link or a vault file"},
        LineRow{"AnUnknownOption", {"--verbose"}, A::Refuse, {}, {}, "Unknown option 'verbose'"},
        LineRow{"OneBadArgumentRefusesTheLinksToo",
                {kLink, "otpauth:/x"},
                A::Refuse,
                {},
                {},
                "not a valid otpauth:// link"},
        LineRow{"ANewlineInTheArgument", {"bad\nline"}, A::Refuse, {}, {}, "bad?line"},
        LineRow{"ALinkFarTooLong", {kLong}, A::Refuse, {}, {}, "not a valid otpauth:// link"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CommandLineUris, LinksThenTheVaultFileAsAFileUri) {
    CommandLine line;
    line.links = {kLink};
    line.vaultFile = "/home/ann/My Vault #1.kdbx";
    EXPECT_EQ(line.uris(), QStringList({kLink, "file:///home/ann/My%20Vault%20%231.kdbx"}));
}

// --- the real executable ---------------------------------------------------------------------

struct ProcessRun {
    // -1 marks a run that was killed after the timeout.
    int exitCode;
    QString out, err;
};

// Runs tessarn with a bus-less, private runtime folder (nothing of the user's session).
ProcessRun runTessarn(const QStringList& arguments, const QString& runtimeDir) {
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the executable start with no display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A private runtime folder keeps the lock file apart from any Tessarn the user is running.
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    // Points at a socket that nothing creates, so the connection fails and the executable takes
    // its bus-less path.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir + "/no-bus");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TESSARN_SHELL_DIR "/tessarn"), arguments);
    // A hung run is killed and then reaped, so no child process outlives the test.
    if (!app.waitForFinished(20000)) {
        app.kill();
        app.waitForFinished();
        return {-1, {}, {}};
    }
    return {app.exitCode(), QString::fromLocal8Bit(app.readAllStandardOutput()),
            QString::fromLocal8Bit(app.readAllStandardError())};
}

// An unknown option exits with code 2 and writes a single stderr line ending in a pointer to
// --help; --version and --help, long or short, exit 0 and write to stdout.
TEST(TessarnCommand, AnswersInTheStandardFormAndRefusesInOneLine) {
    QTemporaryDir runtime;
    const ProcessRun refused = runTessarn({"--open", "vault.kdbx"}, runtime.path());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "tessarn: Unknown option 'open'. (see tessarn --help)\n");
    for (const char* option : {"--version", "-v"}) {
        const ProcessRun version = runTessarn({option}, runtime.path());
        EXPECT_EQ(version.exitCode, 0);
        // TESSARN_VERSION is a string literal, so it joins the surrounding literals at compile
        // time.
        EXPECT_EQ(version.out, "tessarn " TESSARN_VERSION "\n");
    }
    for (const char* option : {"--help", "-h"}) {
        const ProcessRun help = runTessarn({option}, runtime.path());
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(
            help.out.startsWith("Usage: tessarn [options] [otpauth://LINK ...] "
                                "[VAULT.kdbx]\n"))
            << help.out.toStdString();
        EXPECT_TRUE(help.out.contains("-v, --version")) << help.out.toStdString();
    }
}

// --- one instance ----------------------------------------------------------------------------

class SingleInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensureApp();
        s_daemon = new QProcess;
        // --print-address=1 writes the bus address to standard output; the first line read is that
        // address.
        s_daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (s_daemon->waitForReadyRead(10000)) {
            // If the daemon prints nothing within 10 seconds, the address stays empty and SetUp
            // skips every test.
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
        // The fixture is built anew for each test, so each test gets a fresh runtime folder and no
        // lock file carries over.
        ASSERT_TRUE(m_runtime.isValid());
    }
    // Each start of the application is its own connection to the bus.
    QDBusConnection connection() {
        // connectToBus with a name already in use returns that same connection, so each call needs
        // a new name to act as a separate process.
        const QString name = QStringLiteral("start-%1").arg(++m_connections);
        QDBusConnection bus = QDBusConnection::connectToBus(s_address, name);
        m_names << name;
        return bus;
    }
    void TearDown() override {
        // Disconnecting drops any bus name a SingleInstance still owns, so the next test starts
        // with the name free.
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
    // Claiming with no links and no platform data is enough to become the first instance.
    ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    std::vector<QStringList> links;
    QStringList raised;
    QObject::connect(&first, &SingleInstance::linksReceived,
                     [&](const QStringList& l) { links.push_back(l); });
    QObject::connect(&first, &SingleInstance::activationRequested,
                     [&](const QString& token) { raised << token; });

    {
        SingleInstance second(connection(), m_runtime.path());
        // claim() gives its outcome at once, but the first instance learns of the links and the
        // token only through signals handled in the event loop, hence the waitFor below.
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
    // A start without links still raises the window, so activationRequested fires while
    // linksReceived does not.
    EXPECT_EQ(third.claim({}, {}).outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_TRUE(waitFor([&] { return raised.size() == 2; }));
    EXPECT_EQ(links.size(), 1);

    // A vault file (a file manager opening it) comes over as a file:// URI.
    QStringList files;
    QObject::connect(&first, &SingleInstance::vaultFileReceived,
                     [&](const QString& path) { files << path; });
    const QString vault = m_runtime.path() + "/My Vault.kdbx";
    QFile file(vault);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The same leading bytes as the command-line fixture's vault, only shorter.
    file.write(QByteArray::fromHex("03d9a29a67fb4bb501000400"));
    file.close();
    CommandLine line;
    line.vaultFile = vault;
    SingleInstance fourth(connection(), m_runtime.path());
    EXPECT_EQ(fourth.claim(line.uris(), {}).outcome, SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(waitFor([&] { return files.size() == 1; }));
    EXPECT_EQ(files.at(0), vault);
    EXPECT_EQ(links.size(), 1);
}

TEST_F(SingleInstanceTest, OpenOverTheBusTakesOnlyLinksAndVaultFiles) {
    SingleInstance first(connection(), m_runtime.path());
    ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    int links = 0;
    QObject::connect(&first, &SingleInstance::linksReceived, [&] { ++links; });
    QDBusConnection caller = connection();
    QDBusMessage call = QDBusMessage::createMethodCall(
        SingleInstance::kBusName, SingleInstance::kObjectPath, SingleInstance::kInterface, "Open");
    // A valid link next to a file URI that is no vault: the whole call is refused, and even the
    // valid link is not delivered.
    call << QStringList{kLink, "file:///etc/passwd"} << QVariantMap{};
    // BlockWithGui keeps the event loop running while waiting, which is needed because the
    // instance that must answer lives in this same thread.
    const QDBusMessage answer = caller.call(call, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(answer.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    // One round of events lets any queued linksReceived signal fire before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(links, 0);
}

TEST_F(SingleInstanceTest, TheNameComesFreeWhenTheFirstEnds) {
    {
        SingleInstance first(connection(), m_runtime.path());
        ASSERT_EQ(first.claim({}, {}).outcome, SingleInstance::Outcome::Primary);
    }
    // The first instance's scope has ended, which frees the bus name, so this start becomes
    // Primary and keeps its link.
    SingleInstance next(connection(), m_runtime.path());
    EXPECT_EQ(next.claim({kLink}, {}).outcome, SingleInstance::Outcome::Primary);
}

// Without a session bus the runtime folder's lock file decides; a start without a bus is also
// kept out while a bus-connected Tessarn runs, and a bus-connected one while a bus-less one does.
TEST_F(SingleInstanceTest, WithoutABusTheLockFileKeepsASecondOut) {
    {
        // A connection object with an empty name is not connected to any bus, so the runtime
        // folder's lock file alone decides.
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
    // Once a bus-connected instance is Primary, a bus-less start in the same runtime folder is
    // refused too.
    SingleInstance busLess(QDBusConnection(QString()), m_runtime.path());
    EXPECT_EQ(busLess.claim({}, {}).outcome, SingleInstance::Outcome::Refused);
}

// --- the native side of "tessarn/otpauth" ----------------------------------------------------

TEST(OtpauthLinksTest, LinksWaitForTheListenerAndGoOneAtATime) {
    ensureApp();
    EngineMessenger messenger;
    OtpauthLinks native(&messenger);
    const QString second = QStringLiteral("otpauth://totp/Second?secret=JBFHX9CSUMMI2IFV");
    // Delivered before any UI listener exists; both links stay queued.
    native.deliver({kLink, second});

    QStringList got;
    // Calls a method on the otpauth channel from the native side and waits until the UI handler
    // replies.
    auto ask = [&](const char* method) {
        bool answered = false;
        messenger.invokePlatform(channels::kOtpauth, {method, {}},
                                 [&](const MethodResponse&) { answered = true; });
        waitFor([&] { return answered; });
    };
    // Records the argument of each "otpauth" call and acknowledges it right away.
    messenger.setUiHandler(channels::kOtpauth, [&](const MethodCall& call, MethodReply reply) {
        if (call.method == "otpauth") got << call.arguments.toString();
        reply(MethodResponse::success());
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(got.isEmpty());  // nobody said "ready" yet

    // "ready" sends only the first queued link.
    ask("ready");
    ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
    EXPECT_EQ(got, QStringList{kLink});
    QCoreApplication::processEvents();
    EXPECT_EQ(got.size(), 1);  // the next waits until this one was taken
    // "received" acknowledges the link in hand, which lets the next one go out.
    ask("received");
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got.at(1), second);
    ask("received");
    EXPECT_TRUE(native.queued().isEmpty());

    // A listener that went away keeps a link queued for the next "ready".
    messenger.setUiHandler(channels::kOtpauth, nullptr);
    native.deliver({kLink});
    QCoreApplication::processEvents();
    // A condition that never holds just pumps events for 100 ms, giving a send the chance to fail.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(native.queued(), QStringList{kLink});
}

}  // namespace
