// The entry detail screen's controller against the real core: loading, masking, the live code
// and its single refresh, copies, delete and passkey removal with their failures.
#include <QPromise>
#include <QSignalSpy>

#include "entry_test_support.h"
#include "screens/entry/detail_controller.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {
namespace {

using namespace entrytest;
using namespace std::chrono_literals;

// One case of formatOtp: `name` labels the trace, `code` is the input and `shown` the expected
// text.
struct OtpFormatCase {
    const char* name;
    QString code;
    QString shown;
};

// With n characters the split comes after ceil(n / 2): five gives 3 + 2 and seven gives 4 + 3. A
// code that is not all digits, such as "2BCDF", splits the same way.
TEST(DetailFormatting, CodesSplitAfterTheLargerHalf) {
    const OtpFormatCase cases[] = {
        {"five", "12345", "123 45"},      {"six", "123456", "123 456"},
        {"seven", "1234567", "1234 567"}, {"eight", "12345678", "1234 5678"},
        {"steam", "2BCDF", "2BC DF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetailController::formatOtp(c.code), c.shown);
        // Removing the spaces must give the code back, so formatting only inserts spaces and never
        // drops or reorders a character.
        EXPECT_EQ(DetailController::formatOtp(c.code).remove(' '), c.code);
    }
}

TEST(DetailFormatting, MaskHasEightToFourteenBullets) {
    // Length n gives max(8, min(14, n)) bullets: 3 is raised to 8, 10 stays 10 and 30 is capped at
    // 14. Even the empty password shows eight, so the mask never tells the real length outside
    // that range.
    const std::pair<int, int> cases[] = {{0, 8}, {3, 8}, {8, 8}, {10, 10}, {14, 14}, {30, 14}};
    for (const auto& [length, bullets] : cases) {
        SCOPED_TRACE(length);
        // Only the length of the password matters, not its characters; QChar(0x2022) is the
        // bullet.
        const QString masked = DetailController::maskPassword(QString(length, 'x'));
        EXPECT_EQ(masked, QString(bullets, QChar(0x2022)));
    }
}

// formatTime converts to the zone before formatting. Seconds and fractions are cut, not rounded
// (09:05:59.750 stays 09:05). A year below 1000 is not zero-padded. A text that does not parse,
// the empty one included, comes back as given.
TEST(DetailFormatting, TimesInTheGivenZone) {
    const QTimeZone utc = QTimeZone::utc();
    // A fixed offset two hours east of UTC: 23:30 UTC on the last day of the year falls on 01:30
    // of the next year.
    const QTimeZone plusTwo(2 * 3600);
    struct Case {
        const char* name;
        QString stored;
        QTimeZone zone;
        QString shown;
    } cases[] = {
        {"morning", "2024-03-07T09:05:00Z", utc, "2024-03-07 09:05"},
        {"fraction", "2024-03-07T09:05:59.750Z", utc, "2024-03-07 09:05"},
        {"next day in the zone", "2024-12-31T23:30:00Z", plusTwo, "2025-01-01 01:30"},
        {"year below 1000 unpadded", "0999-01-02T03:04:05Z", utc, "999-01-02 03:04"},
        {"unparsable kept", "yesterday", utc, "yesterday"},
        {"empty kept", "", utc, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetailController::formatTime(c.stored, c.zone), c.shown);
    }
}

// Progress is secondsRemaining / period, so 6 of 30 gives 0.2. Urgency starts at five seconds
// left: 6 is not urgent, 5 is. A period of 0 yields progress 0 and, with 10 seconds left, no
// urgency.
TEST(DetailFormatting, RingFollowsTheSecondsLeft) {
    struct Case {
        quint32 seconds, period;
        double progress;
        bool urgent;
    } cases[] = {{30, 30, 1.0, false},
                 {6, 30, 0.2, false},
                 {5, 30, 5.0 / 30, true},
                 {1, 30, 1.0 / 30, true},
                 {10, 0, 0.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << "/" << c.period);
        // The fields in order are code, seconds remaining and period.
        const OtpStatus otp{"123456", c.seconds, c.period};
        EXPECT_DOUBLE_EQ(DetailController::ringProgress(otp), c.progress);
        EXPECT_EQ(DetailController::ringUrgent(otp), c.urgent);
    }
}

// Only the exact key "otp" and keys starting with "KPEX_PASSKEY_" are left out. The match is
// case-sensitive ("Otp" stays), "otp_unparsed" shows that "otp" is not matched as a prefix, and
// the remaining fields keep their order.
TEST(DetailFormatting, OwnPanelsKeepTheirFieldsOutOfTheList) {
    const QList<EntryField> fields = {
        {"otp", "otpauth://totp/x?secret=A", true},
        {"KPEX_PASSKEY_CREDENTIAL_ID", "abc", false},
        {"KPEX_PASSKEY_PRIVATE_KEY_PEM", "pem", true},
        {"otp_unparsed", "garbage", false},
        {"PIN", "1234", true},
        {"Otp", "case differs", false},
    };
    QStringList keys;
    for (const EntryField& f : DetailController::shownFields(fields)) keys << f.key;
    EXPECT_EQ(keys, (QStringList{"otp_unparsed", "PIN", "Otp"}));
}

// Runs the controller against the core that EntryScreenTest sets up, with a manual clock and an
// in-memory clipboard, so that ticks and copies can be driven and observed.
class DetailScreenTest : public EntryScreenTest {
protected:
    void SetUp() override {
        EntryScreenTest::SetUp();
        // The doubles are set before any load, so the first code timer already runs on the manual
        // clock.
        m_ctrl.setClock(m_clock);
        m_ctrl.setClipboard(m_clipboard.board.get());
        m_services->give(m_ctrl);
    }

    // Codes still come from the core; `requests` counts the calls.
    void countOtpRequests(int& requests) {
        // Each call counts and then forwards to the core, so the codes stay real while the number
        // of requests can be asserted.
        m_ctrl.setOtpSource([&requests](const QString& entry) {
            ++requests;
            return bridge::otpCode(entry);
        });
    }

    // Returns once the entry has arrived or an error is set. An ASSERT inside a helper returns
    // only from the helper, so callers check loaded() or error() themselves.
    void show(const QString& id) {
        m_ctrl.setEntryId(id);
        m_ctrl.load();
        ASSERT_TRUE(waitUntil([&] { return m_ctrl.loaded() || !m_ctrl.error().isEmpty(); }));
    }

    // Moves only when a test calls advance; the tests advance it one second at a time to drive the
    // code refresh.
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    MemoryClipboard m_clipboard;
    // Declared last, so it is destroyed first, before the clock and the clipboard it uses.
    DetailController m_ctrl;
};

TEST_F(DetailScreenTest, ShowsTheEntryWithItsPanels) {
    const QString id = addRichEntry();
    // Before any load the title already falls back to the placeholder.
    EXPECT_EQ(m_ctrl.title(), "(untitled)");
    show(id);
    ASSERT_TRUE(m_ctrl.loaded());
    EXPECT_EQ(m_ctrl.title(), "Mail");
    EXPECT_EQ(m_ctrl.usernameText(), "alice@example.org");
    // The password "hunter2" has seven characters, so the mask is raised to the minimum of eight
    // bullets.
    EXPECT_EQ(m_ctrl.passwordText(), QString(8, QChar(0x2022)));
    m_ctrl.toggleReveal();
    EXPECT_EQ(m_ctrl.passwordText(), "hunter2");
    EXPECT_EQ(m_ctrl.url(), "https://mail.example.org/login");
    EXPECT_EQ(m_ctrl.notes(), "first line\nsecond line");
    EXPECT_TRUE(m_ctrl.hasPasskey());
    EXPECT_EQ(m_ctrl.tags(), (QStringList{"work", "mail"}));

    QStringList shown;
    for (const QVariant& v : m_ctrl.customFields()) {
        const QVariantMap f = v.toMap();
        shown << f["key"].toString() + "=" + f["text"].toString() +
                     (f["isProtected"].toBool() ? " (protected)" : "");
    }
    // The rows are sorted because their order is not under test. The empty field shows the dash,
    // and only three rows remain.
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"Empty=—", "PIN=1234 (protected)", "otp_unparsed=not a code"}));

    // Formats the creation time the way the controller does, in the system zone; only the text up
    // to "Modified " is compared.
    const QString created =
        DetailController::formatTime(m_ctrl.entry()->created, QTimeZone::systemTimeZone());
    EXPECT_TRUE(m_ctrl.timeLine().startsWith("Created " + created + "   ·   Modified "))
        << m_ctrl.timeLine().toStdString();
    // The language switch changes the labels on the next read of timeLine without a reload, while
    // the formatted time stays the same.
    setSpanish(true);
    EXPECT_TRUE(m_ctrl.timeLine().startsWith("Creada " + created + "   ·   Modificada "));
}

// An entry whose texts are all empty: the title falls back to a localized placeholder and the
// username to the dash.
TEST_F(DetailScreenTest, EmptyTitleAndUserName) {
    const QString id = add(
        {.title = "", .username = "", .password = "", .url = "", .notes = "", .otp = std::nullopt});
    show(id);
    EXPECT_EQ(m_ctrl.title(), "(untitled)");
    EXPECT_EQ(m_ctrl.usernameText(), "—");
    setSpanish(true);
    EXPECT_EQ(m_ctrl.title(), "(sin título)");
}

// The error for an unknown id must read as one sentence for the user: no exception name, no line
// break, and a final period.
TEST_F(DetailScreenTest, FailedLoadShowsASentence) {
    show("no-such-id");
    EXPECT_FALSE(m_ctrl.loaded());
    EXPECT_FALSE(m_ctrl.error().contains("Exception")) << m_ctrl.error().toStdString();
    EXPECT_TRUE(m_ctrl.error().endsWith(".")) << m_ctrl.error().toStdString();
    EXPECT_FALSE(m_ctrl.error().contains('\n'));
}

// After the lock the reload fails, yet the entry shown before stays; the wait gives the failed
// call time to come back.
TEST_F(DetailScreenTest, FailedReloadKeepsTheEntryWithoutError) {
    show(idOf("alpha"));
    lock();
    m_ctrl.load();
    spin(200);
    EXPECT_EQ(m_ctrl.title(), "alpha");
}

// Compares the code with an independent TOTP computation of kSecret.
TEST_F(DetailScreenTest, CodeMatchesOathtoolAndRefreshesEverySecond) {
    const QString id = addRichEntry();
    int requests = 0;
    countOtpRequests(requests);
    show(id);
    ASSERT_TRUE(waitUntil([&] { return m_ctrl.otpShown(); }));
    // Read both within one period; a boundary in between makes them differ once, not twice.
    QString expected = oathtoolCode(kSecret);
    // A 30-second boundary between the two readings makes them differ once. One more second then
    // brings a second request whose code must match.
    if (m_ctrl.otp()->code != expected) {
        m_clock->advance(1s);
        ASSERT_TRUE(waitUntil([&] { return requests == 2 && m_ctrl.otp()->code == expected; }));
    }
    EXPECT_EQ(m_ctrl.otpText(), DetailController::formatOtp(expected));
    EXPECT_EQ(m_ctrl.otp()->period, 30u);
    // Each further second of the manual clock must bring one more request.
    const int before = requests;
    m_clock->advance(1s);
    EXPECT_TRUE(waitUntil([&] { return requests == before + 1; }));
}

// The source hands out futures that the test completes by hand, so an answer can be held back
// while the clock keeps ticking.
TEST_F(DetailScreenTest, OneRefreshAtATime) {
    const QString id = addRichEntry();
    QList<std::shared_ptr<QPromise<OtpStatus>>> held;
    m_ctrl.setOtpSource([&](const QString&) {
        auto promise = std::make_shared<QPromise<OtpStatus>>();
        promise->start();
        held << promise;
        return promise->future();
    });
    show(id);
    // Loading sends one request at once.
    ASSERT_EQ(held.size(), 1);
    // A slow core: ticks while the first answer is out send nothing more.
    m_clock->advance(1s);
    m_clock->advance(1s);
    m_clock->advance(1s);
    EXPECT_EQ(held.size(), 1);
    // Once the first request has been answered its code shows, and only then can a tick send the
    // next one.
    held[0]->addResult(OtpStatus{"111222", 20, 30});
    held[0]->finish();
    ASSERT_TRUE(waitUntil([&] { return m_ctrl.otpShown(); }));
    EXPECT_EQ(m_ctrl.otpText(), "111 222");
    m_clock->advance(1s);
    // The second request goes out during the advance call itself, without a wait for the event
    // loop.
    ASSERT_EQ(held.size(), 2);
    held[1]->addResult(OtpStatus{"333444", 19, 30});
    held[1]->finish();
    EXPECT_TRUE(waitUntil([&] { return m_ctrl.otpText() == "333 444"; }));
}

// After the lock the next refresh fails, the code disappears, and later ticks send nothing: the
// timer stops instead of retrying.
TEST_F(DetailScreenTest, FailedRefreshHidesTheCodeAndStops) {
    const QString id = addRichEntry();
    int requests = 0;
    countOtpRequests(requests);
    show(id);
    ASSERT_TRUE(waitUntil([&] { return m_ctrl.otpShown(); }));
    lock();
    m_clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return !m_ctrl.otpShown(); }));
    const int after = requests;
    m_clock->advance(5s);
    spin(50);
    EXPECT_EQ(requests, after);
    EXPECT_EQ(m_ctrl.otpText(), "");
}

TEST_F(DetailScreenTest, CopiesSecretsAsSensitiveWithLocalisedLabels) {
    const QString id = addRichEntry();
    show(id);
    ASSERT_TRUE(waitUntil([&] { return m_ctrl.otpShown(); }));
    struct Case {
        const char* name;
        std::function<void()> action;
        QString copied;
        bool secret;
        QString toast;
    } cases[] = {
        {"user name", [&] { m_ctrl.copyUsername(); }, "alice@example.org", false,
         "Username copied"},
        {"password", [&] { m_ctrl.copyPassword(); }, "hunter2", true,
         "Password copied · clears in 30s"},
        {"url", [&] { m_ctrl.copyUrl(); }, "https://mail.example.org/login", false, "URL copied"},
        {"code without space", [&] { m_ctrl.copyCode(); }, m_ctrl.otp()->code, true,
         "Code copied · clears in 30s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.action();
        ASSERT_TRUE(waitUntil([&] { return lastToast() == c.toast; }));
        EXPECT_EQ(m_clipboard.text, c.copied);
        EXPECT_EQ(m_clipboard.lastSecret, c.secret);
    }
    // Custom fields: the key is the label; protected ones are secrets; empty ones copy nothing.
    const QVariantList fields = m_ctrl.customFields();
    for (int i = 0; i < fields.size(); ++i) {
        const QVariantMap f = fields[i].toMap();
        // A write counter: for an empty field, an unchanged count after a short wait shows that
        // nothing was copied.
        const int writes = m_clipboard.writes;
        m_ctrl.copyField(i);
        if (f["value"].toString().isEmpty()) {
            spin(20);
            EXPECT_EQ(m_clipboard.writes, writes);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return m_clipboard.writes == writes + 1; }));
        EXPECT_EQ(m_clipboard.text, f["value"].toString());
        EXPECT_EQ(m_clipboard.lastSecret, f["isProtected"].toBool());
    }
    // After the language switch, the password label of the next copy is expected in Spanish.
    setSpanish(true);
    m_ctrl.copyPassword();
    EXPECT_TRUE(waitUntil([&] { return lastToast() == "Contraseña copied · clears in 30s"; }));
}

TEST_F(DetailScreenTest, DeleteRemovesSavesAndCloses) {
    show(idOf("alpha"));
    QSignalSpy closed(&m_ctrl, &DetailController::closeRequested);
    m_ctrl.deleteEntry();
    // deleting is already true right after the call, before the event loop has run.
    EXPECT_TRUE(m_ctrl.deleting());
    ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }));
    EXPECT_FALSE(m_ctrl.deleting());
    EXPECT_TRUE(m_ctrl.changed());
    EXPECT_EQ(savedTitles(), (QStringList{"beta"}));
}

// With the vault locked both actions fail. The toast is the action's prefix followed by the error
// sentence, the screen stays open and the passkey stays.
TEST_F(DetailScreenTest, FailuresOfDeleteAndPasskeyRemovalAreShown) {
    const QString id = addRichEntry();
    show(id);
    lock();
    QSignalSpy closed(&m_ctrl, &DetailController::closeRequested);

    m_ctrl.deleteEntry();
    ASSERT_TRUE(waitUntil([&] { return !m_ctrl.deleting(); }));
    EXPECT_EQ(lastToast(), "Delete failed: The vault is locked. Unlock it and try again.");
    EXPECT_EQ(closed.count(), 0);

    m_ctrl.removePasskey();
    ASSERT_TRUE(waitUntil([&] { return !m_ctrl.removingPasskey(); }));
    EXPECT_EQ(lastToast(),
              "Could not remove the passkey: The vault is locked. Unlock it and try again.");
    EXPECT_TRUE(m_ctrl.hasPasskey());

    // The prefix and the sentence are both localized.
    setSpanish(true);
    m_ctrl.deleteEntry();
    ASSERT_TRUE(waitUntil([&] { return !m_ctrl.deleting(); }));
    EXPECT_EQ(lastToast(),
              "Error al eliminar: La bóveda está bloqueada. Desbloquéala e inténtalo de nuevo.");
}

// When writing the vault fails, the screen still closes, and the toast starts with the
// delete-failure prefix.
TEST_F(DetailScreenTest, DeleteWhoseSaveFailsSaysSoAndCloses) {
    show(idOf("alpha"));
    breakLocalCopy();
    QSignalSpy closed(&m_ctrl, &DetailController::closeRequested);
    m_ctrl.deleteEntry();
    ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }));
    EXPECT_TRUE(lastToast().startsWith("Delete failed: ")) << lastToast().toStdString();
}

// Besides the entry in the core, the vault file written to the support directory is reopened to
// check that the passkey is gone there too, while the password and the one-time code are kept.
TEST_F(DetailScreenTest, RemovingThePasskeyKeepsTheOtherFields) {
    const QString id = addRichEntry();
    show(id);
    m_ctrl.removePasskey();
    ASSERT_TRUE(waitUntil([&] { return !m_ctrl.removingPasskey() && !m_ctrl.hasPasskey(); }));
    const EntryDetail after = detail(id);
    EXPECT_FALSE(after.hasPasskey);
    EXPECT_TRUE(after.hasOtp);
    EXPECT_EQ(after.password, "hunter2");
    EXPECT_TRUE(m_ctrl.changed());
    const core::Vault saved = openVault(readFile(m_support + "/tessarn_persisted.kdbx"));
    for (const core::Entry* e : saved.all_entries()) {
        if (e->title == "Mail") {
            EXPECT_FALSE(e->has_passkey());
        }
    }
}

TEST_F(DetailScreenTest, ReloadsOnlyAfterASavedEdit) {
    const QString id = idOf("alpha");
    show(id);
    // Changes the entry behind the controller, as an editor would.
    await(bridge::updateEntry(id, {.title = "alpha 2",
                                   .username = "",
                                   .password = "",
                                   .url = "",
                                   .notes = "",
                                   .otp = std::nullopt}));
    // Closing the editor without a save must not reload, so the old title stays after the wait;
    // only editorClosed(true) brings the new one.
    m_ctrl.editorClosed(false);
    spin(100);
    EXPECT_EQ(m_ctrl.title(), "alpha");
    m_ctrl.editorClosed(true);
    EXPECT_TRUE(waitUntil([&] { return m_ctrl.title() == "alpha 2"; }));
}

}  // namespace
}  // namespace tessarn::app
