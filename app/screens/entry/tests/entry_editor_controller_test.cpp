// The entry editor's controller against the real core: add and edit, validation texts, the
// one-time-code states, drafts across a lock, and saves that fail half-way.
#include <QGuiApplication>
#include <QSignalSpy>

#include "entry_test_support.h"
#include "screens/entry/entry_editor_controller.h"
#include "ui_core/navigation.h"

namespace tessarn::app {
namespace {

using namespace entrytest;

TEST(EditorOtpAction, StateToWhatIsSent) {
    struct Case {
        const char* name;
        bool remove;
        QString input;
        std::optional<QString> sent;
    } cases[] = {
        {"blank keeps", false, "", std::nullopt},
        {"spaces keep", false, "   ", std::nullopt},
        {"text replaces, trimmed", false, "  JBSWY3DPEHPK3PXP ", QString("JBSWY3DPEHPK3PXP")},
        {"remove sends empty", true, "", QString("")},
        {"remove wins over text", true, "JBSWY3DPEHPK3PXP", QString("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = EntryEditorController::otpAction(c.remove, c.input);
        EXPECT_EQ(sent, c.sent);
        if (sent) {
            EXPECT_FALSE(sent->isNull());  // the empty text, not none, on the wire
        }
    }
}

// inputFor turns the form's draft into the core's input. Only title and url lose their surrounding
// spaces; username, password and notes go through byte for byte. The empty one-time-code text with
// removal off becomes std::nullopt, the same "keep" that otpAction gives.
TEST(EditorOtpAction, OnlyTitleAndUrlAreTrimmed) {
    // Positional order of EntryDraft as the fixture's fill uses it: title, username, password,
    // url, one-time-code text, notes, then the removal flag.
    const EntryDraft typed{" Bank ", " bob ", " pw ", " https://bank.example ", "", " n ", false};
    const EntryInput input = EntryEditorController::inputFor(typed);
    EXPECT_EQ(input, (EntryInput{.title = "Bank",
                                 .username = " bob ",
                                 .password = " pw ",
                                 .url = "https://bank.example",
                                 .notes = " n ",
                                 .otp = std::nullopt}));
}

// Adds helpers over EntryScreenTest. That base fixture supplies m_services, the vault with its two
// seeded entries "alpha" and "beta", and the add, detail, list, lock and openSession calls used
// below.
class EditorScreenTest : public EntryScreenTest {
protected:
    // An empty id opens the new-entry form; any other id loads that entry. The id is set before
    // start, and the helper returns only once loading is false, so every test begins on a settled
    // form.
    std::unique_ptr<EntryEditorController> open(const QString& id) {
        auto ctrl = std::make_unique<EntryEditorController>();
        m_services->give(*ctrl);
        ctrl->setEntryId(id);
        ctrl->start();
        EXPECT_TRUE(waitUntil([&] { return !ctrl->loading(); }));
        return ctrl;
    }

    // The spy is attached before save so an emission made during the call is still counted. The
    // result is true only when saved fired exactly once. A validation failure never sets saving,
    // so the wait ends at once and the result is false.
    static bool saveAndWait(EntryEditorController& ctrl) {
        QSignalSpy saved(&ctrl, &EntryEditorController::saved);
        ctrl.save();
        EXPECT_TRUE(waitUntil([&] { return !ctrl.saving(); }));
        return saved.count() == 1;
    }

    // Returns an empty QString when the entry has no field keyed "otp", so callers can compare or
    // search it without a null check.
    static QString otpField(const EntryDetail& d) {
        for (const EntryField& f : d.fields) {
            if (f.key == "otp") return f.value;
        }
        return {};
    }

    // Goes through the public setters, one per field, so each value takes the same path as typing
    // in the screen.
    static void fill(EntryEditorController& ctrl, const EntryDraft& values) {
        ctrl.setTitle(values.title);
        ctrl.setUsername(values.username);
        ctrl.setPassword(values.password);
        ctrl.setUrl(values.url);
        ctrl.setOtp(values.otp);
        ctrl.setNotes(values.notes);
    }
};

// The title and url are trimmed, while username and password keep their spaces. The list then
// holds the new entry beside the two seeded ones, with no duplicate.
TEST_F(EditorScreenTest, NewEntryIsAddedTrimmedAndSaved) {
    auto ctrl = open("");
    EXPECT_EQ(ctrl->screenTitle(), "New entry");
    fill(*ctrl, {"  Bank  ", " bob ", " s3cret ", " https://bank.example ", kSecret, "a\nb"});
    ASSERT_TRUE(saveAndWait(*ctrl));
    const EntryDetail d = detail(idOf("Bank"));
    EXPECT_EQ(d.username, " bob ");
    EXPECT_EQ(d.password, " s3cret ");
    EXPECT_EQ(d.url, "https://bank.example");
    EXPECT_EQ(d.notes, "a\nb");
    EXPECT_TRUE(d.hasOtp);
    // The stored field only has to contain the typed secret, not equal it, so the check uses
    // contains.
    EXPECT_TRUE(otpField(d).contains(kSecret));
    EXPECT_EQ(savedTitles(), (QStringList{"Bank", "alpha", "beta"}));
}

// The entry count stays at the two seeded entries, which shows the rejection happened in the
// controller and nothing reached the core.
TEST_F(EditorScreenTest, BlankTitleIsRejectedBeforeTheCore) {
    auto ctrl = open("");
    ctrl->setTitle("   ");
    ctrl->setPassword("pw");
    EXPECT_FALSE(saveAndWait(*ctrl));
    EXPECT_EQ(ctrl->error(), "Title is required");
    EXPECT_EQ(list().size(), 2);
    // After the language switch a second save validates again, and the message comes out in
    // Spanish, the language active when save runs.
    setSpanish(true);
    ctrl->save();
    EXPECT_EQ(ctrl->error(), "El título es obligatorio");
    // Typing only spaces leaves it; a title clears it, and no other field does.
    ctrl->setTitle("  ");
    ctrl->setUsername("bob");
    EXPECT_EQ(ctrl->error(), "El título es obligatorio");
    ctrl->setTitle("Bank");
    EXPECT_EQ(ctrl->error(), "");
}

// Every field is loaded except the one-time-code text, which stays empty (the fifth element of the
// draft). hasOtp alone tells the form that a code exists, and the loaded entry can be saved as is.
TEST_F(EditorScreenTest, EditLoadsTheEntryButNeverItsCode) {
    const QString id = add({.title = "Mail",
                            .username = "alice",
                            .password = "pw",
                            .url = "https://mail.example",
                            .notes = "n",
                            .otp = kOtpUri});
    auto ctrl = open(id);
    EXPECT_EQ(ctrl->screenTitle(), "Edit entry");
    EXPECT_EQ(ctrl->fields(), (EntryDraft{"Mail", "alice", "pw", "https://mail.example", "", "n"}));
    EXPECT_TRUE(ctrl->hasOtp());
    EXPECT_TRUE(ctrl->canSave());
}

// Another device's change merged into the vault while the editor is open (live sync): the
// fields the user did not touch keep it, the ones they typed in win.
TEST_F(EditorScreenTest, ASaveKeepsWhatAPullChangedInFieldsLeftAlone) {
    const QString id = add({.title = "Mail",
                            .username = "alice",
                            .password = "pw",
                            .url = "https://mail.example",
                            .notes = "n",
                            .otp = std::nullopt});
    // The editor's snapshot is taken here, before the entry changes underneath it.
    auto ctrl = open(id);
    // The merge of the other device's file installs its version of the entry.
    await(bridge::updateEntry(id, EntryInput{.title = "Mail",
                                             .username = "alice@laptop",
                                             .password = "pw",
                                             .url = "https://mail.example",
                                             .notes = "laptop notes",
                                             .otp = std::nullopt}));
    ctrl->setPassword("typed here");
    ctrl->setNotes("typed notes");
    // Only password and notes differ from what the editor loaded. The saved entry keeps the pulled
    // username, which shows the save writes the edited fields over the current entry and not the
    // whole form.
    ASSERT_TRUE(saveAndWait(*ctrl));
    const EntryDetail saved = detail(id);
    EXPECT_EQ(saved.username, "alice@laptop");
    EXPECT_EQ(saved.password, "typed here");
    EXPECT_EQ(saved.notes, "typed notes");
    EXPECT_EQ(saved.url, "https://mail.example");
}

// Three editors in turn on the same entry cover the three outcomes of otpAction: keep, replace and
// remove.
TEST_F(EditorScreenTest, CodeStatesKeepRemoveAndReplace) {
    const QString otherSecret = QStringLiteral("GEZDGNBVGY3TQOJQ");
    const QString id = add({.title = "Mail",
                            .username = "alice",
                            .password = "pw",
                            .url = "",
                            .notes = "",
                            .otp = kOtpUri});
    // The stored field is read once as the baseline for the "keep" case.
    const QString stored = otpField(detail(id));

    // Blank input keeps the code.
    auto keep = open(id);
    // The code input is left blank, so otpAction sends no change for it and only the password
    // changes.
    keep->setPassword("pw2");
    ASSERT_TRUE(saveAndWait(*keep));
    EXPECT_EQ(otpField(detail(id)), stored);
    EXPECT_EQ(detail(id).password, "pw2");

    // Remove, then typing a new code cancels the removal and replaces the code.
    auto replace = open(id);
    replace->toggleRemoveOtp();
    EXPECT_TRUE(replace->removeOtp());
    // Typing a code while removal is on turns removal off, so the new text replaces the code
    // instead of being dropped.
    replace->setOtp(otherSecret);
    EXPECT_FALSE(replace->removeOtp());
    ASSERT_TRUE(saveAndWait(*replace));
    EXPECT_TRUE(otpField(detail(id)).contains(otherSecret));

    // Remove alone removes it.
    auto remove = open(id);
    remove->setOtp("typed then removed");
    // Turning removal on also empties text typed earlier, so the form never shows a code that will
    // not be saved.
    remove->toggleRemoveOtp();
    EXPECT_EQ(remove->otp(), "");
    ASSERT_TRUE(saveAndWait(*remove));
    EXPECT_FALSE(detail(id).hasOtp);
}

// The label depends on the language and on whether an existing entry is edited. The status and
// toggle texts exist only when editing, and they change with the removal state.
TEST_F(EditorScreenTest, CodeTextsFollowTheState) {
    const QString id = add(
        {.title = "Mail", .username = "", .password = "", .url = "", .notes = "", .otp = kOtpUri});
    struct Case {
        const char* name;
        bool spanish;
        bool edit;
        bool removing;
        QString label, status, toggle;
    } cases[] = {
        {"new en", false, false, false, "One-time code (otpauth:// or base32)", "", ""},
        {"new es", true, false, false, "Código de un solo uso (otpauth:// o base32)", "", ""},
        {"edit en", false, true, false, "One-time code (leave blank to keep current)",
         "This entry has a one-time code", "Remove"},
        {"removing en", false, true, true, "One-time code (leave blank to keep current)",
         "One-time code will be removed on save", "Keep it"},
        {"edit es", true, true, false,
         "Código de un solo uso (deja en blanco para conservar el actual)",
         "Esta entrada tiene un código de un solo uso", "Quitar"},
        {"removing es", true, true, true,
         "Código de un solo uso (deja en blanco para conservar el actual)",
         "El código de un solo uso se eliminará al guardar", "Conservarlo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSpanish(c.spanish);
        // A fresh editor is opened per row, after the language is set.
        auto ctrl = open(c.edit ? id : QString());
        if (c.removing) ctrl->toggleRemoveOtp();
        EXPECT_EQ(ctrl->otpLabel(), c.label);
        // The status row exists only for an entry that has a code.
        EXPECT_EQ(ctrl->hasOtp(), c.edit);
        if (c.edit) {
            EXPECT_EQ(ctrl->otpStatusText(), c.status);
            EXPECT_EQ(ctrl->otpToggleText(), c.toggle);
        }
    }
}

// The lock comes before open, so the load fails. Reopening the session afterwards shows that the
// refusal to save comes from the failed load, not from the lock, and the seeded username stays as
// it was.
TEST_F(EditorScreenTest, EntryThatCouldNotBeLoadedIsNeverOverwritten) {
    const QString id = idOf("alpha");
    lock();
    auto ctrl = open(id);
    EXPECT_TRUE(ctrl->loadFailed());
    EXPECT_EQ(ctrl->error(), "The vault is locked. Unlock it and try again.")
        << ctrl->error().toStdString();
    EXPECT_FALSE(ctrl->canSave());
    openSession(m_vault);
    ctrl->setTitle("typed over an empty form");
    EXPECT_FALSE(saveAndWait(*ctrl));
    const EntryDetail d = detail(idOf("alpha"));
    EXPECT_EQ(d.username, "alpha@example.org");
}

// Every lock keeps the form as a draft while the vault is still open (the lock then seals it),
// then empties the form; the next editor of the entry offers the draft.
TEST_F(EditorScreenTest, ALockKeepsTheFormAsADraftAndEmptiesIt) {
    const QString id = idOf("alpha");
    auto ctrl = open(id);
    ctrl->setPassword("changed before the lock");
    ctrl->toggleRemoveOtp();
    // notifyLocking runs while the vault is still open and stashes the form under the entry's id,
    // including the removal flag.
    m_services->navigation().notifyLocking();
    ASSERT_TRUE(m_services->drafts().draft(id));
    EXPECT_EQ(m_services->drafts().draft(id)->password, "changed before the lock");
    EXPECT_TRUE(m_services->drafts().draft(id)->removeOtp);
    lock();
    // After notifyLocked the form and the removal flag are empty; the stashed draft is what
    // survives.
    m_services->navigation().notifyLocked();
    EXPECT_EQ(ctrl->fields(), EntryDraft{});
    EXPECT_FALSE(ctrl->removeOtp());
    // The editor is destroyed before the session reopens, so the next editor can only get the
    // values from the draft.
    ctrl.reset();
    openSession(m_vault);

    auto again = open(id);
    EXPECT_TRUE(again->draftRestored());
    EXPECT_EQ(again->password(), "changed before the lock");
    EXPECT_TRUE(again->removeOtp());
    // discardDraft reloads the entry from the vault, hence the wait for loading, and the seeded
    // password "pw-alpha" returns.
    again->discardDraft();
    ASSERT_TRUE(waitUntil([&] { return !again->loading(); }));
    EXPECT_EQ(again->password(), "pw-alpha");
}

TEST_F(EditorScreenTest, HidingTheApplicationKeepsTheDraft) {
    auto ctrl = open("");
    ctrl->setTitle("half typed");
    // Becoming inactive does not stash; only Hidden does.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(m_services->drafts().draft("new"));
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    ASSERT_TRUE(m_services->drafts().draft("new"));
    EXPECT_EQ(m_services->drafts().draft("new")->title, "half typed");

    // Every new-entry editor shares the draft "new"; Discard empties the form.
    auto other = open("");
    EXPECT_TRUE(other->draftRestored());
    EXPECT_EQ(other->title(), "half typed");
    other->discardDraft();
    EXPECT_EQ(other->fields(), EntryDraft{});
    EXPECT_FALSE(m_services->drafts().draft("new"));
}

// Two editors open at once each stash under their own entry id, so neither draft overwrites the
// other.
TEST_F(EditorScreenTest, DraftsAreKeptPerEntry) {
    const QString alpha = idOf("alpha");
    const QString beta = idOf("beta");
    auto a = open(alpha);
    auto b = open(beta);
    a->setNotes("note for alpha");
    b->setNotes("note for beta");
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_EQ(m_services->drafts().draft(alpha)->notes, "note for alpha");
    EXPECT_EQ(m_services->drafts().draft(beta)->notes, "note for beta");
}

// A draft stashed earlier exists when the editor starts. The lock arrives while the load is still
// running, and the stored "kept" must survive instead of being replaced by the unloaded, empty
// form.
TEST_F(EditorScreenTest, LockWhileLoadingKeepsTheEarlierDraft) {
    const QString id = idOf("alpha");
    m_services->drafts().stash(id, {"kept", "", "", "", "", "", false});
    EntryEditorController ctrl;
    m_services->give(ctrl);
    ctrl.setEntryId(id);
    ctrl.start();
    ASSERT_TRUE(ctrl.loading());
    m_services->navigation().notifyLocked();
    ASSERT_TRUE(m_services->drafts().draft(id));
    EXPECT_EQ(m_services->drafts().draft(id)->title, "kept");
    // The load is awaited before ctrl, a stack object, goes out of scope.
    ASSERT_TRUE(waitUntil([&] { return !ctrl.loading(); }));
}

// A save refused by the locked core leaves both the typed title and the draft stashed on Hide in
// place.
TEST_F(EditorScreenTest, FailedCoreCallKeepsFormAndDraft) {
    const QString id = idOf("alpha");
    auto ctrl = open(id);
    ctrl->setTitle("renamed");
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    lock();
    EXPECT_FALSE(saveAndWait(*ctrl));
    EXPECT_EQ(ctrl->error(), "The vault is locked. Unlock it and try again.");
    EXPECT_EQ(ctrl->title(), "renamed");
    EXPECT_TRUE(m_services->drafts().draft(id));
}

// The first save fails on the broken local copy. Retrying after the repair adds "Bank" only once,
// and the draft stays until a save succeeds.
TEST_F(EditorScreenTest, RetryAfterAFailedSaveAddsNoSecondEntry) {
    auto ctrl = open("");
    fill(*ctrl, {"Bank", "bob", "pw", "", "", ""});
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    breakLocalCopy();
    EXPECT_FALSE(saveAndWait(*ctrl));
    EXPECT_FALSE(ctrl->error().isEmpty());
    // The vault file was not written: the draft stays until it is.
    EXPECT_TRUE(m_services->drafts().draft("new"));

    repairLocalCopy();
    ASSERT_TRUE(saveAndWait(*ctrl));
    EXPECT_FALSE(m_services->drafts().draft("new"));
    EXPECT_EQ(savedTitles(), (QStringList{"Bank", "alpha", "beta"}));

    // A change made between the two tries goes to the same entry.
    auto edit = open("");
    // The second half edits between a failed and a successful save. The list shows a single
    // "Shop", carrying the username typed in between.
    fill(*edit, {"Shop", "", "", "", "", ""});
    breakLocalCopy();
    EXPECT_FALSE(saveAndWait(*edit));
    repairLocalCopy();
    edit->setUsername("carol");
    ASSERT_TRUE(saveAndWait(*edit));
    EXPECT_EQ(savedTitles(), (QStringList{"Bank", "Shop", "alpha", "beta"}));
    EXPECT_EQ(detail(idOf("Shop")).username, "carol");
}

// A save that finishes while the window is hidden (the vault locks, the editor goes away) leaves
// no draft: the change is on disk, and offering it again as unsaved would be wrong.
TEST_F(EditorScreenTest, SaveFinishedWhileHiddenLeavesNoDraft) {
    // Hidden fires while the save is in flight, stashing the form. Once the save ends, a second
    // Hidden and the lock must not bring that draft back.
    const QString id = idOf("alpha");
    auto ctrl = open(id);
    ctrl->setTitle("renamed");
    ctrl->save();
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    ASSERT_TRUE(waitUntil([&] { return savedTitles().contains("renamed"); }));
    ASSERT_TRUE(waitUntil([&] { return !ctrl->saving(); }));
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    m_services->navigation().notifyLocked();
    ctrl.reset();
    EXPECT_FALSE(m_services->drafts().draft(id));
    EXPECT_FALSE(open(id)->draftRestored());
}

// The controller is destroyed while its save is still running, yet the draft "new" is gone once
// the entry lands.
TEST_F(EditorScreenTest, EditorGoneBeforeTheSaveEndsStillClearsTheDraft) {
    auto ctrl = open("");
    fill(*ctrl, {"Shop", "", "", "", "", ""});
    ctrl->save();
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    ctrl.reset();
    ASSERT_TRUE(waitUntil([&] { return savedTitles().contains("Shop"); }));
    EXPECT_FALSE(m_services->drafts().draft("new"));
}

// Back and Escape ask only when the form differs from what was loaded.
TEST_F(EditorScreenTest, DirtyWhenTheFormDiffersFromWhatWasLoaded) {
    // Each row opens a fresh editor, checks it starts clean, then applies one change. Dirtiness
    // compares with the loaded values, so changing the title and setting it back is clean, while a
    // pending code removal counts as a change.
    struct Case {
        const char* name;
        bool edit;
        std::function<void(EntryEditorController&)> change;
        bool dirty;
    };
    const Case cases[] = {
        {"edit untouched", true, [](EntryEditorController&) {}, false},
        {"edit, notes typed", true, [](EntryEditorController& c) { c.setNotes("more"); }, true},
        {"edit, changed and changed back", true,
         [](EntryEditorController& c) {
             c.setTitle("x");
             c.setTitle("alpha");
         },
         false},
        {"edit, code removal asked", true, [](EntryEditorController& c) { c.toggleRemoveOtp(); },
         true},
        {"new untouched", false, [](EntryEditorController&) {}, false},
        {"new, a code typed", false, [](EntryEditorController& c) { c.setOtp("JBSWY3DP"); }, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto ctrl = open(row.edit ? idOf("alpha") : QString());
        EXPECT_FALSE(ctrl->dirty());
        row.change(*ctrl);
        EXPECT_EQ(ctrl->dirty(), row.dirty);
    }
}

// A restored draft makes the form dirty from the start. discardChanges returns to the loaded
// values and deletes the draft; the vault entry was never touched.
TEST_F(EditorScreenTest, DiscardingChangesDropsTheFormAndAnyDraft) {
    const QString id = idOf("alpha");
    m_services->drafts().stash(id, {"from a draft", "", "", "", "", "", false});
    auto ctrl = open(id);
    ASSERT_TRUE(ctrl->draftRestored());
    EXPECT_TRUE(ctrl->dirty());
    ctrl->discardChanges();
    EXPECT_FALSE(ctrl->dirty());
    EXPECT_EQ(ctrl->title(), "alpha");
    EXPECT_FALSE(m_services->drafts().draft(id));
    EXPECT_EQ(detail(id).title, "alpha");
}

TEST_F(EditorScreenTest, SavedFormIsNotDirty) {
    auto ctrl = open(idOf("alpha"));
    // The notes are "line\n" (5 characters) plus 102400 'n', so the expected stored size is 5 +
    // 100 * 1024 = 102405.
    ctrl->setNotes("line\n" + QString(100 * 1024, u'n'));
    EXPECT_TRUE(ctrl->dirty());
    ASSERT_TRUE(saveAndWait(*ctrl));
    // After a successful save the saved values become the new baseline, so the form is clean
    // again.
    EXPECT_FALSE(ctrl->dirty());
    EXPECT_EQ(detail(idOf("alpha")).notes.size(), 5 + 100 * 1024);
}

}  // namespace
}  // namespace tessarn::app
