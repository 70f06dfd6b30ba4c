// The browser protocol as the running application serves it, without the window: the real core
// (libtessarn.so in this process) opens a vault, the save-and-sync engine writes its local copy in
// a data folder, and the socket is served in $XDG_RUNTIME_DIR. The user's side is a line protocol
// on standard input and output, so that an independent client can answer the questions:
//   out: "READY <socket>", "ASK-ASSOCIATE <taken names as JSON>", "ASK-ACCESS <JSON {name, host,
//        titles}>", "ASK-PASSKEY <JSON {registering, name, rp, accounts}>", "ASK-AUTOTYPE <JSON
//        {name, site, window, logins}>", "TYPED <JSON {window, text}>", "AUTOTYPE-REFUSED <text>",
//        "LOCKED", "UNLOCKED", "SHOW-UNLOCK"
//   in:  "associate <name>", "associate-deny", "access once|always|deny", "passkey <index>",
//        "passkey-cancel", "autotype <index>", "autotype-cancel", "lock", "unlock", "quit", and
//        for the stand-in typer (no keys are sent): "typer support available|wayland|none",
//        "typer focus <window id> own|other <title>", "typer fails"
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QSocketNotifier>
#include <cstdio>
#include <deque>
#include <memory>

#include <unistd.h>

#include "bridge/api.h"
#include "bridge/core_lib.h"
#include "platform/auto_type.h"
#include "services/browser/browser_integration.h"
#include "services/folders.h"
#include "services/sync/vault_persistence.h"
#include "tessarn/bridge_abi.h"

using namespace tessarn::app;
using namespace tessarn::app::browser;

namespace {

// Each line is flushed at once: the client reads this process through a pipe, where stdout would
// otherwise be buffered until much later.
void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Every failure ends the process with status 2 after one FAILED line on standard error, which the
// client can tell from the protocol lines on standard output.
[[noreturn]] void fail(const QString& why) {
    std::fputs(qPrintable(QStringLiteral("FAILED %1\n").arg(why)), stderr);
    std::exit(2);
}

// Auto-Type without a display: the window with the focus is what the client says, and what
// would be typed is reported instead.
class StandInTyper final : public AutoTyper {
public:
    // Stays noDisplay until a "typer support" line says otherwise.
    Support support() override { return m_support; }
    Focus focused(const QList<quint64>&) override { return m_focus; }
    // Reports the target window as a decimal string next to the text; after "typer fails" it
    // reports nothing and answers false.
    QFuture<bool> type(quint64 window, QString, QString text, QList<quint64>) override {
        if (m_fails) return QtFuture::makeReadyFuture(false);
        say(QStringLiteral("TYPED ") +
            QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("window"), QString::number(window)},
                                          {QStringLiteral("text"), text}})
                    .toJson(QJsonDocument::Compact)));
        return QtFuture::makeReadyFuture(true);
    }
    // One "typer ..." line.
    void command(const QStringList& words) {
        // words[0] is "typer"; value() gives an empty string past the end, so "typer support"
        // without a third word, or with an unknown one, sets noDisplay.
        if (words.value(1) == QLatin1String("support")) {
            const QString s = words.value(2);
            m_support = s == QLatin1String("available") ? Support::available
                        : s == QLatin1String("wayland") ? Support::wayland
                                                        : Support::noDisplay;
        } else if (words.value(1) == QLatin1String("focus")) {
            // "typer focus 42 other Text Editor" gives window 42, own false and title "Text
            // Editor"; a non-numeric id gives 0, which AutoTypeTarget treats as no window.
            m_focus = Focus{.window = words.value(2).toULongLong(),
                            .own = words.value(3) == QLatin1String("own"),
                            .title = words.mid(4).join(QLatin1Char(' '))};
        } else if (words.value(1) == QLatin1String("fails")) {
            // Once set it stays set for the rest of the run.
            m_fails = true;
        }
    }

private:
    Support m_support = Support::noDisplay;
    Focus m_focus;
    bool m_fails = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Set before QGuiApplication is made, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("vault"), QStringLiteral("vault file"), QStringLiteral("path")});
    parser.addOption(
        {QStringLiteral("password"), QStringLiteral("master password"), QStringLiteral("text")});
    parser.addOption(
        {QStringLiteral("data"), QStringLiteral("data folder"), QStringLiteral("path")});
    parser.addOption(
        {QStringLiteral("host"), QStringLiteral("tessarn-browser-host"), QStringLiteral("path")});
    parser.process(app);
    const QString vaultPath = parser.value(QStringLiteral("vault"));
    const QString password = parser.value(QStringLiteral("password"));
    const QString data = parser.value(QStringLiteral("data"));

    // Keeps the linker from dropping libtessarn.so, whose entry points are found by name.
    volatile auto linked = &bridge_content_hash;
    (void)linked;
    auto& lib = CoreLib::instance();

    auto folders = std::make_shared<FixedFolderProvider>(data, data + QStringLiteral("/docs"));
    VaultPersistence::Parts parts = VaultPersistence::defaultParts();
    parts.folders = folders;
    // The registry reports no active remote source (a null pointer and no kind), so the engine is
    // given only the local data folder to write to.
    parts.registry.active = [] {
        return QtFuture::makeReadyFuture(std::shared_ptr<RemoteSource>());
    };
    parts.registry.activeKind = [] {
        return QtFuture::makeReadyFuture(std::optional<RemoteKind>());
    };
    VaultPersistence engine(parts);
    BrowserIntegration integration(engine, folders, nullptr, parser.value(QStringLiteral("host")));

    // Questions wait for the answer on standard input, in order.
    std::deque<std::shared_ptr<QPromise<std::optional<QString>>>> associating;
    // Each question pushes its promise at the back, and the next matching input line answers the
    // front one, so answers reach questions in the order they were asked.
    std::deque<std::shared_ptr<QPromise<Access>>> accessing;
    std::deque<std::shared_ptr<QPromise<int>>> confirming;
    std::deque<std::shared_ptr<QPromise<int>>> typing;
    auto typer = std::make_shared<StandInTyper>();
    AutoTyper::setCurrent(typer);
    BrowserIntegration::Ui ui;
    ui.askAssociate = [&associating](const QStringList& taken) {
        auto promise = std::make_shared<QPromise<std::optional<QString>>>();
        // Started here, so the returned future stays running until an input line finishes the
        // promise.
        promise->start();
        associating.push_back(promise);
        say(QStringLiteral("ASK-ASSOCIATE ") +
            QString::fromUtf8(
                QJsonDocument(QJsonArray::fromStringList(taken)).toJson(QJsonDocument::Compact)));
        return promise->future();
    };
    ui.askAccess = [&accessing](const QString& name, const QString& host,
                                const QStringList& titles) {
        auto promise = std::make_shared<QPromise<Access>>();
        promise->start();
        accessing.push_back(promise);
        const QJsonObject question{{QStringLiteral("name"), name},
                                   {QStringLiteral("host"), host},
                                   {QStringLiteral("titles"), QJsonArray::fromStringList(titles)}};
        say(QStringLiteral("ASK-ACCESS ") +
            QString::fromUtf8(QJsonDocument(question).toJson(QJsonDocument::Compact)));
        return promise->future();
    };
    // Registering and signing in share one queue; the index answered is into accounts, with -1 for
    // Cancel.
    ui.askPasskey = [&confirming](const PasskeyQuestion& q) {
        auto promise = std::make_shared<QPromise<int>>();
        promise->start();
        confirming.push_back(promise);
        const QJsonObject question{
            {QStringLiteral("registering"), q.registering},
            {QStringLiteral("name"), q.browserName},
            {QStringLiteral("rp"), q.relyingParty},
            {QStringLiteral("accounts"), QJsonArray::fromStringList(q.accounts)}};
        say(QStringLiteral("ASK-PASSKEY ") +
            QString::fromUtf8(QJsonDocument(question).toJson(QJsonDocument::Compact)));
        return promise->future();
    };

    ui.askAutoType = [&typing](const AutoTypeQuestion& q) {
        auto promise = std::make_shared<QPromise<int>>();
        promise->start();
        typing.push_back(promise);
        const QJsonObject question{
            {QStringLiteral("name"), q.browserName},
            {QStringLiteral("site"), q.site},
            {QStringLiteral("window"), q.window},
            {QStringLiteral("logins"), QJsonArray::fromStringList(q.logins)}};
        say(QStringLiteral("ASK-AUTOTYPE ") +
            QString::fromUtf8(QJsonDocument(question).toJson(QJsonDocument::Compact)));
        return promise->future();
    };
    // Needs no answer, so nothing is queued; the message is passed on as it is.
    ui.autoTypeRefused = [](const QString& message) {
        say(QStringLiteral("AUTOTYPE-REFUSED ") + message);
    };

    // Reads the local copy in the data folder when one exists, so an unlock after a lock sees what
    // was saved meanwhile; before any copy exists it reads the --vault file.
    const auto unlock = [&] {
        const QString local = data + QStringLiteral("/tessarn_persisted.kdbx");
        QFile file(QFile::exists(local) ? local : vaultPath);
        if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot read the vault"));
        const QByteArray bytes = file.readAll();
        engine.sessionStarting();
        bridge::openVault(bytes, QStringLiteral("Browser"), password)
            .then([&integration](const SessionState&) {
                integration.notifyUnlocked();
                say(QStringLiteral("UNLOCKED"));
            })
            .onFailed([](const std::exception& e) { fail(QString::fromUtf8(e.what())); });
    };
    const auto lock = [&] {
        // notifyLocked waits until lockVault has finished, and LOCKED is printed after it.
        engine.lockVault().then([&integration] {
            integration.notifyLocked();
            say(QStringLiteral("LOCKED"));
        });
    };
    ui.lock = lock;
    ui.showUnlock = [] { say(QStringLiteral("SHOW-UNLOCK")); };
    integration.setUi(ui);

    // Standard input is watched by the event loop, so answers are read while questions wait and
    // requests are served.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        // End of input or a read error quits, so a client that closes its end stops the server.
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, n);
        qsizetype end;
        // Handles every complete line; bytes after the last newline wait for the next read.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (line == QLatin1String("quit")) {
                QCoreApplication::quit();
            } else if (line == QLatin1String("lock")) {
                lock();
            } else if (line == QLatin1String("unlock")) {
                unlock();
            } else if (line.startsWith(QLatin1String("associate")) && !associating.empty()) {
                auto promise = associating.front();
                associating.pop_front();
                if (line == QLatin1String("associate-deny")) {
                    promise->addResult(std::nullopt);
                } else {
                    promise->addResult(line.mid(QStringLiteral("associate ").size()));
                }
                promise->finish();
            } else if (line.startsWith(QLatin1String("access ")) && !accessing.empty()) {
                auto promise = accessing.front();
                accessing.pop_front();
                // Any answer other than always or once counts as deny.
                const QString answer = line.mid(QStringLiteral("access ").size());
                promise->addResult(answer == QLatin1String("always") ? Access::allowAlways
                                   : answer == QLatin1String("once") ? Access::allowOnce
                                                                     : Access::deny);
                promise->finish();
            } else if (line.startsWith(QLatin1String("passkey")) && !confirming.empty()) {
                auto promise = confirming.front();
                confirming.pop_front();
                // "passkey 1" confirms the account at index 1.
                promise->addResult(line == QLatin1String("passkey-cancel")
                                       ? -1
                                       : line.mid(QStringLiteral("passkey ").size()).toInt());
                promise->finish();
            } else if (line.startsWith(QLatin1String("autotype")) && !typing.empty()) {
                auto promise = typing.front();
                typing.pop_front();
                promise->addResult(line == QLatin1String("autotype-cancel")
                                       ? -1
                                       : line.mid(QStringLiteral("autotype ").size()).toInt());
                promise->finish();
            } else if (line.startsWith(QLatin1String("typer "))) {
                // Split on single spaces; command joins the words after the id back into the
                // title.
                typer->command(line.split(QLatin1Char(' ')));
                say(QStringLiteral("TYPER OK"));
            } else {
                // Any other line, including an answer with no question waiting for it, ends the
                // process.
                fail(QStringLiteral("unexpected line: ") + line);
            }
        }
    });

    // The core library is initialised first; then the socket is enabled before the unlock starts,
    // so READY names a socket that already exists, while UNLOCKED may follow it later.
    lib.init(processSymbols())
        .then([&] {
            QString error;
            if (!integration.setEnabled(true, &error)) fail(error);
            unlock();
            say(QStringLiteral("READY ") + integration.socketFile());
        })
        .onFailed([](const std::exception& e) { fail(QString::fromUtf8(e.what())); });
    const int status = app.exec();
    // Disabling after the event loop ends stops the integration's socket before the process exits.
    integration.setEnabled(false);
    return status;
}
