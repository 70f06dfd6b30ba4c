// The save-and-sync tests' helpers (application object, core binding, vault files) come with the
// screens' test binary (app/CMakeLists.txt).
#include "entry_test_support.h"

#include <QGuiApplication>

#include <QDir>
#include <QProcess>

#include "l10n/app_localizations.h"
#include "services/folders.h"
#include "services/remote_source.h"
#include "services/sync/vault_persistence.h"
#include "tessarn/core/passkey.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app::entrytest {

QString oathtoolCode(const QString& secret) {
    QProcess oathtool;
    oathtool.start(QStringLiteral("oathtool"),
                   {QStringLiteral("--totp"), QStringLiteral("-b"), secret});
    if (!oathtool.waitForFinished(10000)) return QStringLiteral("<oathtool failed>");
    return QString::fromUtf8(oathtool.readAllStandardOutput()).trimmed();
}

MemoryClipboard::MemoryClipboard()
    : board(std::make_shared<SecureClipboard>(
          [this](const QString& t, bool secret) {
              text = t;
              lastSecret = secret;
              ++writes;
          },
          [this] { return text; }, std::make_shared<ManualClock>())) {}

namespace {

// Created before the save-and-sync helpers would make their static one, and never destroyed:
// after Qt Quick has run, the application's exit-time clean-up must not run behind the static
// objects it refers to.
void ensureLastingApp() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessarn_app_screens_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

}  // namespace

void EntryScreenTest::SetUp() {
    ensureLastingApp();
    ensureCore();
    ASSERT_TRUE(m_tmp.isValid());
    m_support = m_tmp.path() + "/support";
    ASSERT_TRUE(QDir().mkpath(m_support));
    ASSERT_TRUE(QDir().mkpath(m_tmp.path() + "/docs"));
    // Fresh services with the default parts for every test, the ones the screens use.
    m_services = std::make_unique<TestServices>();
    repairLocalCopy();
    m_engine = &m_services->engine();
    setSpanish(false);
    m_vault = saveVault(makeVault({"alpha", "beta"}));
    openSession(m_vault);
}

void EntryScreenTest::TearDown() {
    await(m_engine->whenIdle());
    await(m_engine->lockVault());
    m_engine = nullptr;
    m_services.reset();
    setSpanish(false);
}

void EntryScreenTest::openSession(const QByteArray& bytes) {
    m_engine->sessionStarting();
    const SessionState state = await(bridge::openVault(bytes, "Work", kPassword));
    ASSERT_TRUE(state.unlocked);
}

QString EntryScreenTest::add(const EntryInput& input) { return await(bridge::addEntry(input)); }

QString EntryScreenTest::addRichEntry() {
    core::Vault vault = openVault(m_vault);
    core::Entry e;
    e.title = "Mail";
    e.username = "alice@example.org";
    e.password = "hunter2";
    e.url = "https://mail.example.org/login";
    e.notes = "first line\nsecond line";
    e.created = core::Time::from_unix(1'709'802'300);  // 2024-03-07T09:05:00Z
    e.modified = core::Time::from_unix(1'709'888'700);
    e.tags = {"work", "mail"};
    e.fields["PIN"] = core::FieldValue::protect("1234");
    e.fields["Empty"] = core::FieldValue::plain("");
    e.fields["otp_unparsed"] = core::FieldValue::plain("not a code");
    core::Passkey passkey;
    passkey.username = "alice";
    passkey.relying_party = "example.org";
    passkey.credential_id = "Y3JlZA";
    passkey.user_handle = "dXNlcg";
    passkey.private_key_pem = "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----";
    passkey.write_into_fields(e.fields);
    vault.root.entries.push_back(std::move(e));
    await(m_engine->lockVault());
    m_vault = saveVault(vault);
    openSession(m_vault);
    const QString id = idOf("Mail");
    // The code comes through the bridge, as the editor stores it.
    EntryDetail d = detail(id);
    await(bridge::updateEntry(id, {.title = d.title,
                                   .username = d.username,
                                   .password = d.password,
                                   .url = d.url,
                                   .notes = d.notes,
                                   .otp = kOtpUri}));
    return id;
}

QString EntryScreenTest::idOf(const QString& title) {
    for (const EntrySummary& e : list()) {
        if (e.title == title) return e.id;
    }
    ADD_FAILURE() << "no entry titled " << title.toStdString();
    return {};
}

QStringList EntryScreenTest::savedTitles() const {
    await(m_engine->whenIdle());
    return titlesOf(readFile(m_support + "/tessarn_persisted.kdbx"));
}

void EntryScreenTest::breakLocalCopy() {
    writeFile(m_tmp.path() + "/blocked", "not a folder");
    m_services->useFolders(m_tmp.path() + "/blocked/support", m_tmp.path() + "/docs");
}

void EntryScreenTest::repairLocalCopy() {
    m_services->useFolders(m_support, m_tmp.path() + "/docs");
}

void EntryScreenTest::lock() { await(m_engine->lockVault()); }

void EntryScreenTest::setSpanish(bool spanish) {
    if (spanish) {
        AppLocalizations::setCurrent(AppLocalizationsEs());
    } else {
        AppLocalizations::setCurrent(AppLocalizationsEn());
    }
}

QString EntryScreenTest::lastToast() const { return m_services->toasts().message(); }

}  // namespace tessarn::app::entrytest
