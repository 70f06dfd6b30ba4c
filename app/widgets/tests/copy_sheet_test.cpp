// The copy sheet's actions against the real core, the system clipboard and a fake clock.
#include <QClipboard>
#include <QGuiApplication>

#include "l10n/app_localizations.h"
#include "screens/list/tests/list_test_support.h"
#include "services/secure_clipboard.h"
#include "widgets/copy_sheet_controller.h"

namespace tessarn::app::listtest {
namespace {

// Copies go through a SecureClipboard that writes the real system clipboard but times its clearing
// on the fixture's fake clock. Toasts are collected in order.
class CopySheet_ : public ListScreenFixture {
protected:
    void SetUp() override {
        ListScreenFixture::SetUp();
        // Passing m_clock lets advance() decide when a pending clear is due, with no real waiting.
        m_board = std::make_unique<SecureClipboard>(&SecureClipboard::systemWrite,
                                                    &SecureClipboard::systemRead, m_clock);
        m_copier.setClipboard(m_board.get());
        UiHooks hooks;
        hooks.toast = [this](const QString& t) { toasts << t; };
        m_copier.setHooks(hooks);
        // The clipboard starts with known text, so a failed copy can be seen to leave it
        // untouched.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }

    // The id of the entry with this title in the open vault.
    QString idOf(const QString& title) {
        for (const EntrySummary& e : await(bridge::listEntries())) {
            if (e.title == title) return e.id;
        }
        // Records a failure and returns an empty id when no entry has the title; the test then
        // goes on with that id.
        ADD_FAILURE() << "no entry " << title.toStdString();
        return {};
    }

    static QString clipboardText() { return QGuiApplication::clipboard()->text(); }

    std::unique_ptr<SecureClipboard> m_board;
    CopySheetController m_copier;
};

// The password is read from the core when the copy runs. After 29 s it is still on the clipboard;
// at 30 s it is cleared, and the test waits for that because the clear runs on the event loop.
TEST_F(CopySheet_, PasswordIsReadNowAndClearedAfterThirtySeconds) {
    openWith({"Mail"});
    await(m_copier.runCopyPassword(idOf("Mail")));
    EXPECT_EQ(clipboardText(), "pw-Mail");
    EXPECT_EQ(toasts, QStringList{"Password copied · clears in 30s"});
    m_clock->advance(29s);
    spin(20);
    EXPECT_EQ(clipboardText(), "pw-Mail");
    m_clock->advance(1s);
    ASSERT_TRUE(waitUntil([] { return clipboardText().isEmpty(); }));
}

// A username or URL copy has no countdown in its toast. The later plain copy cancels the clearing
// that the password copy started, so 60 s later the URL is still on the clipboard.
TEST_F(CopySheet_, PlainValuesStayAndCancelTheClearing) {
    openWith({"Mail"});
    await(m_copier.runCopyPassword(idOf("Mail")));
    await(m_copier.runCopyUsername(QStringLiteral("Mail@example.org")));
    await(m_copier.runCopyUrl(QStringLiteral("https://mail.example.org")));
    EXPECT_EQ(toasts,
              (QStringList{"Password copied · clears in 30s", "Username copied", "URL copied"}));
    m_clock->advance(60s);
    spin(20);
    EXPECT_EQ(clipboardText(), "https://mail.example.org");
}

// Only the field label is translated; "copied · clears in 30s" stays in English.
TEST_F(CopySheet_, SpanishLabelsKeepTheFixedEnglishParts) {
    openWith({"Mail"});
    AppLocalizations::setCurrent(AppLocalizationsEs());
    await(m_copier.runCopyPassword(idOf("Mail")));
    await(m_copier.runCopyUsername(QStringLiteral("ana")));
    EXPECT_EQ(toasts, (QStringList{"Contraseña copied · clears in 30s", "Usuario copied"}));
}

// Only the secrets are read from the core, so only they can fail: nothing is copied.
TEST_F(CopySheet_, FailedReadsToastAndCopyNothing) {
    openWith({"Mail"});
    const QString id = idOf("Mail");
    // Reading a code for an entry without one fails: one toast with the error prefix, and the
    // clipboard keeps "before".
    await(m_copier.runCopyCode(id));  // the entry has no one-time code
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_TRUE(toasts[0].startsWith("Copy failed: ")) << toasts[0].toStdString();
    EXPECT_EQ(clipboardText(), "before");

    await(bridge::deleteEntry(id));  // deleted meanwhile
    AppLocalizations::setCurrent(AppLocalizationsEs());
    await(m_copier.runCopyPassword(id));
    ASSERT_EQ(toasts.size(), 2);
    // The prefix follows the current language, while the waiting state shows that no clearing was
    // scheduled for the failed copy.
    EXPECT_TRUE(toasts[1].startsWith("Error al copiar: ")) << toasts[1].toStdString();
    EXPECT_FALSE(m_board->isWaiting());
    EXPECT_EQ(clipboardText(), "before");
}

TEST_F(CopySheet_, OneTimeCodeIsASecret) {
    openWith({"Mail"});
    const QString id = idOf("Mail");
    EntryInput input;
    input.title = QStringLiteral("Mail");
    input.username = QStringLiteral("Mail@example.org");
    input.password = QStringLiteral("pw-Mail");
    input.otp = QStringLiteral("otpauth://totp/Mail:ana?secret=JBFHX9CSUMMI2IFV");
    await(bridge::updateEntry(id, input));
    // Only the sizes are compared, so the code that is copied does not have to match this earlier
    // read exactly.
    const QString code = await(bridge::otpCode(id)).code;
    await(m_copier.runCopyCode(id));
    EXPECT_EQ(toasts, QStringList{"Code copied · clears in 30s"});
    EXPECT_EQ(clipboardText().size(), code.size());
    // A one-time code is treated like a password: the toast shows the countdown and a clear is
    // waiting.
    EXPECT_TRUE(m_board->isWaiting());
}

}  // namespace
}  // namespace tessarn::app::listtest
