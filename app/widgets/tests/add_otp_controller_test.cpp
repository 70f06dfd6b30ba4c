// The add-one-time-code sheet's controller against the real core: what it shows for a link,
// attaching to a login, creating an entry, and saves that fail.
#include <QSignalSpy>

#include "screens/entry/tests/entry_test_support.h"
#include "widgets/add_otp_controller.h"

namespace tessarn::app {
namespace {

using namespace entrytest;

// The vault's user names end in "@example.org", which a search for "Example" would find too.
const QString kAcmeUri =
    QStringLiteral("otpauth://totp/Acme:alice?secret=JBFHX9CSUMMI2IFV&issuer=Acme");

class AddOtpSheetTest : public EntryScreenTest {
protected:
    // Gives the controller the fixture's services and sets the link before start(), so the first
    // search already uses the link's issuer; it waits until loading clears. A timeout only records
    // a failure and still returns the controller.
    std::unique_ptr<AddOtpController> open(const QString& uri) {
        auto ctrl = std::make_unique<AddOtpController>();
        m_services->give(*ctrl);
        ctrl->setUri(uri);
        ctrl->start();
        EXPECT_TRUE(waitUntil([&] { return !ctrl->loading(); }));
        return ctrl;
    }
    // Keeps the order that entries() reports, so comparing these lists also checks the order.
    static QStringList titles(const AddOtpController& ctrl) {
        QStringList out;
        for (const EntrySummary& e : ctrl.entries()) out << e.title;
        return out;
    }
    // Returns the value of the first field keyed "otp", or an empty string when the entry has
    // none.
    static QString otpField(const EntryDetail& d) {
        for (const EntryField& f : d.fields) {
            if (f.key == "otp") return f.value;
        }
        return {};
    }
};

// The issuer of the link "Acme:alice" becomes the title suffix, the search text and the create
// label, and the part after the colon becomes the account. With this entry added, the vault holds
// the three entries that the cleared search waits for.
TEST_F(AddOtpSheetTest, DescribesTheLinkAndSearchesForItsIssuer) {
    add({.title = "Acme",
         .username = "alice",
         .password = "pw",
         .url = "",
         .notes = "",
         .otp = std::nullopt});
    auto ctrl = open(kAcmeUri);
    EXPECT_EQ(ctrl->sheetTitle(), "Add verification code · Acme");
    EXPECT_EQ(ctrl->account(), "alice");
    EXPECT_EQ(ctrl->searchText(), "Acme");
    EXPECT_EQ(titles(*ctrl), (QStringList{"Acme"}));
    EXPECT_EQ(ctrl->createLabel(), "Create a new entry for Acme");

    // Clearing the search lists every entry.
    ctrl->setSearchText("  ");
    EXPECT_TRUE(waitUntil([&] { return ctrl->entries().size() == 3; }));

    // Switching the language changes the texts of an open sheet without reopening it, and the
    // issuer stays as it is.
    setSpanish(true);
    EXPECT_EQ(ctrl->sheetTitle(), "Agregar código de verificación · Acme");
    EXPECT_EQ(ctrl->createLabel(), "Crear una entrada nueva para Acme");
}

// Three searches are sent back to back and only the reply to "beta" may land. The extra spin gives
// the earlier replies time to arrive, and the list must still show only "beta".
TEST_F(AddOtpSheetTest, OnlyTheLatestSearchIsShown) {
    auto ctrl = open(kOtpUri);
    ctrl->setSearchText("alp");
    ctrl->setSearchText("");
    ctrl->setSearchText("beta");
    ASSERT_TRUE(waitUntil([&] { return titles(*ctrl) == QStringList{"beta"}; }));
    spin(100);
    EXPECT_EQ(titles(*ctrl), (QStringList{"beta"}));
}

TEST_F(AddOtpSheetTest, AttachingReplacesTheCodeAndKeepsTheRest) {
    // The entry already has a different code, so hasOtp is true in the list. Attaching must
    // replace that code.
    const QString id = add({.title = "Acme",
                            .username = "alice",
                            .password = "pw",
                            .url = "https://example.com",
                            .notes = "notes",
                            .otp = QString("otpauth://totp/Old?secret=GEZDGNBVGY3TQOJQ")});
    auto ctrl = open(kAcmeUri);
    ASSERT_EQ(ctrl->entries().size(), 1);
    EXPECT_TRUE(ctrl->entries()[0].hasOtp);
    QSignalSpy finished(ctrl.get(), &AddOtpController::finished);
    ctrl->attachTo(id);
    // busy and attachingId are set as soon as attachTo is called, before the save returns.
    EXPECT_TRUE(ctrl->busy());
    EXPECT_EQ(ctrl->attachingId(), id);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(finished[0][0].toBool());
    EXPECT_EQ(lastToast(), "Verification code added to \"Acme\"");
    const EntryDetail d = detail(id);
    EXPECT_EQ((QStringList{d.title, d.username, d.password, d.url, d.notes}),
              (QStringList{"Acme", "alice", "pw", "https://example.com", "notes"}));
    // Title, username, password, URL and notes are unchanged, and savedTitles shows no new entry:
    // attaching edits the chosen entry only.
    EXPECT_TRUE(otpField(d).contains(kSecret));
    EXPECT_EQ(savedTitles(), (QStringList{"Acme", "alpha", "beta"}));
}

// The new entry's title comes from the issuer, else from the account, else from a fixed localized
// text. Its username is the account, or empty when the link has none.
TEST_F(AddOtpSheetTest, CreatingTakesIssuerAccountOrAFixedTitle) {
    struct Case {
        const char* name;
        QString uri;
        bool spanish;
        QString title, username, toast;
    } cases[] = {
        {"issuer", kOtpUri, false, "Example", "alice", "Verification code saved as \"Example\""},
        {"account only", "otpauth://totp/bob?secret=JBFHX9CSUMMI2IFV", false, "bob", "bob",
         "Verification code saved as \"bob\""},
        {"nothing", "otpauth://totp/?secret=JBFHX9CSUMMI2IFV", false, "Verification code", "",
         "Verification code saved as \"Verification code\""},
        {"nothing, Spanish", "otpauth://totp/?secret=JBFHX9CSUMMI2IFV", true,
         "Código de verificación", "",
         "Código de verificación guardado como \"Código de verificación\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSpanish(c.spanish);
        auto ctrl = open(c.uri);
        // Only the English row without a name reaches this check. Without a name, the sheet title
        // and the create label drop the " · name" part.
        if (c.title == "Verification code") {
            EXPECT_EQ(ctrl->sheetTitle(), "Add verification code");
            EXPECT_EQ(ctrl->createLabel(), "Create a new entry");
        }
        QSignalSpy finished(ctrl.get(), &AddOtpController::finished);
        ctrl->createNew();
        // The label switches to the saving text as soon as createNew starts, before finished
        // arrives.
        EXPECT_EQ(ctrl->createLabel(), c.spanish ? "Guardando…" : "Saving…");
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        EXPECT_EQ(lastToast(), c.toast);
        const EntryDetail d = detail(idOf(c.title));
        EXPECT_EQ(d.username, c.username);
        EXPECT_TRUE(d.hasOtp);
    }
}

// A save that fails leaves the sheet open: busy clears, finished is never sent and the toast is an
// error, not the success text.
TEST_F(AddOtpSheetTest, FailedSaveStaysOpenAndRetryAddsOnce) {
    auto ctrl = open(kOtpUri);
    QSignalSpy finished(ctrl.get(), &AddOtpController::finished);
    breakLocalCopy();
    ctrl->createNew();
    ASSERT_TRUE(waitUntil([&] { return !ctrl->busy(); }));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(lastToast().isEmpty());
    EXPECT_FALSE(lastToast().startsWith("Verification code"));

    repairLocalCopy();
    ctrl->createNew();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // After the repair, the retry must leave exactly one "Example": the failed attempt saved
    // nothing that the retry would duplicate.
    int examples = 0;
    for (const EntrySummary& e : list()) examples += e.title == "Example";
    EXPECT_EQ(examples, 1);
    EXPECT_EQ(savedTitles(), (QStringList{"Example", "alpha", "beta"}));
}

// The vault is locked before attaching, so the save fails with the locked message. attachingId
// goes back to empty so no row stays marked as saving.
TEST_F(AddOtpSheetTest, FailedAttachShowsTheErrorAndReenables) {
    const QString id = idOf("alpha");
    auto ctrl = open(kOtpUri);
    lock();
    ctrl->attachTo(id);
    ASSERT_TRUE(waitUntil([&] { return !ctrl->busy(); }));
    EXPECT_EQ(lastToast(), "The vault is locked. Unlock it and try again.");
    EXPECT_EQ(ctrl->attachingId(), "");
}

// A sheet that a lock closed puts its link back for the next unlocked list; a newer link that
// already waits is not replaced.
TEST_F(AddOtpSheetTest, ALinkClosedWithoutAnAnswerWaitsAgain) {
    // The pending link is shared between tests, so it is reset before and after. keepPending puts
    // this sheet's link back only when nothing else is waiting. A newer link that is already
    // waiting stays, and consume returns that one.
    OtpauthLink::resetForTests();
    auto ctrl = open(kAcmeUri);
    ctrl->keepPending();
    EXPECT_EQ(OtpauthLink::consume(), std::optional<QString>(kAcmeUri));

    const QString newer = QStringLiteral("otpauth://totp/Newer:bob?secret=JBFHX9CSUMMI2IFV");
    OtpauthLink::pending()->setValue(newer);
    ctrl->keepPending();
    EXPECT_EQ(OtpauthLink::consume(), std::optional<QString>(newer));
    OtpauthLink::resetForTests();
}

}  // namespace
}  // namespace tessarn::app
