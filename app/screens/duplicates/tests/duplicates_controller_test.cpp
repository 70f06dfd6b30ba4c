// The duplicate screens' controllers: grouping read from the real core, choices, readiness and a
// merge that takes values from different copies, saved to the local copy.
#include "screens/duplicates/duplicates_controller.h"
#include "bridge/api.h"
#include "screens/settings/tests/settings_test_support.h"
#include "services/vault_store.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app::settingstest {
namespace {

// Two code URIs for the same account that differ only in their secret, so the merge test can tell
// which carrier's code ends up in the saved entry.
const std::string kTotpA = "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example";
const std::string kTotpB = "otpauth://totp/Example:alice?secret=KRSXG5CTMVRXEZLU&issuer=Example";
// The fixed current time in milliseconds since the epoch; the manual clock and the default
// modified stamp both use it, so a default copy is zero milliseconds old.
constexpr qint64 kNowMs = 1'750'000'000'000;

// Every copy shares the username "alice" and the same URL, so a group's conflicts can only come
// from the title, password, notes, code flag or modification time passed in.
DuplicateEntry copy(const QString& id, const QString& title, const QString& password,
                    const QString& notes = {}, bool otp = false, qint64 modified = kNowMs) {
    DuplicateEntry e;
    e.id = id;
    e.title = title;
    e.username = QStringLiteral("alice");
    e.password = password;
    e.url = QStringLiteral("https://example.com");
    e.notes = notes;
    e.modified = modified;
    e.hasOtp = otp;
    return e;
}

// The clock is pinned to kNowMs so the age texts in subtitles do not depend on the real time.
std::shared_ptr<ManualClock> clockAtNow() {
    return std::make_shared<ManualClock>(QDateTime::fromMSecsSinceEpoch(kNowMs, Qt::UTC));
}

// Returns an empty map when the field has no conflict row, so a caller reading "variants" from it
// gets an empty list.
QVariantMap conflictOf(const GroupMergeController& c, const QString& field) {
    for (const QVariant& row : c.conflicts()) {
        if (row.toMap().value(QStringLiteral("field")) == field) return row.toMap();
    }
    return {};
}

// A field whose copies all hold one value is preselected to the first copy "a"; a field with
// several values waits for a choice. The code source is set on its own only when exactly one copy
// carries a code, and two carriers leave the group unready even with no conflicting field.
TEST(DuplicatesGroupChoices, PreselectionAndReadiness) {
    const struct {
        const char* name;
        QList<DuplicateEntry> copies;
        QStringList preselected;
        std::optional<QString> otpSource;
        bool ready;
    } rows[] = {
        {"only the password differs",
         {copy("a", "Example", "one"), copy("b", "Example", "two")},
         {"title", "username", "url", "notes"},
         std::nullopt,
         false},
        {"identical copies, one carries a code",
         {copy("a", "Example", "one"), copy("b", "Example", "one", {}, true)},
         {"title", "username", "password", "url", "notes"},
         QStringLiteral("b"),
         true},
        {"identical copies, two carry codes",
         {copy("a", "Example", "one", {}, true), copy("b", "Example", "one", {}, true)},
         {"title", "username", "password", "url", "notes"},
         std::nullopt,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GroupMergeController c({QStringLiteral("example.com · alice"), row.copies}, clockAtNow());
        // QHash keys come in no fixed order, so both lists are sorted before they are compared.
        QStringList keys = c.choices().keys();
        keys.sort();
        QStringList expected = row.preselected;
        expected.sort();
        EXPECT_EQ(keys, expected);
        // Each preselected field points at "a" because it is the first copy seen with the shared
        // value.
        for (const QString& field : row.preselected) EXPECT_EQ(c.choices().value(field), "a");
        EXPECT_EQ(c.otpSource(), row.otpSource);
        EXPECT_EQ(c.ready(), row.ready);
    }
}

// Password and code both conflict here: choosing the password alone is not enough, and the button
// text names the copy count only once both are chosen. The title is the part of the key before " ·
// ".
TEST(DuplicatesGroupChoices, ChoosingMakesTheGroupReady) {
    GroupMergeController c(
        {QStringLiteral("example.com · alice"),
         {copy("a", "Example", "one", {}, true), copy("b", "Example", "two", {}, true)}},
        clockAtNow());
    EXPECT_EQ(c.mergeButtonText(), QStringLiteral("Pick a value for every conflicting field"));
    c.choose(QStringLiteral("password"), QStringLiteral("b"));
    EXPECT_FALSE(c.ready());
    c.chooseOtp(QStringLiteral("a"));
    EXPECT_TRUE(c.ready());
    EXPECT_EQ(c.mergeButtonText(), QStringLiteral("Merge 2 copies"));
    EXPECT_EQ(c.title(), QStringLiteral("example.com"));
    ASSERT_EQ(c.otpChoices().size(), 2);
    // The first carrier shows as selected because "a" was chosen just above.
    EXPECT_TRUE(c.otpChoices().at(0).toMap().value(QStringLiteral("selected")).toBool());
    // Two copies of one account share a title: each code choice names its copy.
    const QString first = c.otpChoices().at(0).toMap().value(QStringLiteral("subtitle")).toString();
    const QString second =
        c.otpChoices().at(1).toMap().value(QStringLiteral("subtitle")).toString();
    EXPECT_TRUE(first.startsWith(QStringLiteral("Copy 1 · from "))) << first.toStdString();
    EXPECT_TRUE(second.startsWith(QStringLiteral("Copy 2 · from "))) << second.toStdString();
}

// All three copies share the password "same", so it shows in the common rows, not as a conflict;
// masked, its four characters still show as eight bullets.
TEST(DuplicatesGroupChoices, PasswordsStayMaskedUntilRevealed) {
    GroupMergeController c({QStringLiteral("example.com · alice"),
                            {copy("a", "Example", "same"), copy("b", "Example", "same"),
                             copy("c", "Example Mail", "same")}},
                           clockAtNow());
    const auto passwordRow = [&] {
        for (const QVariant& row : c.common()) {
            if (row.toMap().value(QStringLiteral("label")) == QStringLiteral("Password"))
                return row.toMap().value(QStringLiteral("value")).toString();
        }
        return QString();
    };
    EXPECT_EQ(passwordRow(), QStringLiteral("••••••••"));
    c.toggleReveal();
    EXPECT_EQ(passwordRow(), QStringLiteral("same"));
}

// Both empty passwords collapse into one variant that belongs to "a", the first copy having it, so
// "secret" is the second variant and names "Copy 2". Only the empty variant carries the warning.
TEST(DuplicatesGroupChoices, VariantsWarnAboutAnEmptyPassword) {
    GroupMergeController c(
        {QStringLiteral("example.com · alice"),
         {copy("a", "Example", ""), copy("b", "Example", "secret"), copy("c", "Example", "")}},
        clockAtNow());
    const QVariantList variants =
        conflictOf(c, QStringLiteral("password")).value(QStringLiteral("variants")).toList();
    ASSERT_EQ(variants.size(), 2);
    EXPECT_EQ(variants[0].toMap().value(QStringLiteral("title")), QStringLiteral("(empty)"));
    EXPECT_EQ(variants[0].toMap().value(QStringLiteral("subtitle")),
              QStringLiteral("Copy 1 · ⚠ other copies have a password"));
    EXPECT_TRUE(variants[0].toMap().value(QStringLiteral("warning")).toBool());
    EXPECT_EQ(variants[1].toMap().value(QStringLiteral("title")), QStringLiteral("••••••••"));
    EXPECT_EQ(variants[1].toMap().value(QStringLiteral("subtitle")),
              QStringLiteral("Copy 2 · “Example”"));
}

// The rows trace the age thresholds: 90 seconds still reads as "just now", and so does a stamp an
// hour in the future; 59 minutes 59 seconds rounds down to "59m"; 47 hours stays in hours, while
// 48 becomes "2d".
TEST(DuplicatesGroupChoices, AgesOfCopies) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(kNowMs, Qt::UTC);
    const struct {
        qint64 agoMs;
        QString expected;
    } rows[] = {
        {90'000, QStringLiteral("just now")},
        {-3'600'000, QStringLiteral("just now")},
        {5 * 60'000, QStringLiteral("5m ago")},
        {59 * 60'000 + 59'000, QStringLiteral("59m ago")},
        {47 * 3'600'000LL, QStringLiteral("47h ago")},
        {48 * 3'600'000LL, QStringLiteral("2d ago")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GroupMergeController::ageText(kNowMs - row.agoMs, now), row.expected)
            << row.agoMs;
    }
}

class DuplicatesScreenTest : public ScreenFixture {};

// The rows give title, username, password, URL, notes, code URI and modification time in seconds.
// The first three become one group although their titles, usernames and URLs differ; "Other" stays
// out of every group.
TEST_F(DuplicatesScreenTest, MergeKeepsValuesFromDifferentCopies) {
    openInCore({
        {"Example", "alice", "old-pass", "https://example.com", "first note", kTotpA,
         1'700'000'000},
        {"Example (imported)",
         "Alice ",
         "new-pass",
         "https://login.example.com/x",
         "second note",
         {},
         1'700'000'100},
        {"Example", "alice", "old-pass", "example.com", "first note", kTotpB, 1'700'000'200},
        {"Other", "bob", "pw", "https://other.example.net"},
    });
    DuplicatesController list(clockAtNow());
    m_services.give(list);
    // The scan runs asynchronously; lastScan is awaited before the list is read.
    list.scan();
    await(list.lastScan());
    ASSERT_FALSE(list.scanning());
    ASSERT_EQ(list.groupRows().size(), 1);
    const QVariantMap row = list.groupRows().first().toMap();
    EXPECT_EQ(row.value(QStringLiteral("title")), QStringLiteral("example.com"));
    EXPECT_EQ(row.value(QStringLiteral("subtitle")), QStringLiteral("alice"));
    EXPECT_EQ(row.value(QStringLiteral("copies")), QStringLiteral("3 copies  ▸"));

    // groupController hands ownership to the caller; with no QML engine here, the unique_ptr takes
    // it.
    std::unique_ptr<GroupMergeController> group(list.groupController(0));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->copyCount(), 3);
    EXPECT_FALSE(group->ready());
    // Title: the imported copy's; password: the newer one; notes: the first copy's; code: B.
    QString importedId, newestId, firstNoteId;
    for (const DuplicateEntry& e : group->group().entries) {
        if (e.title.endsWith(QStringLiteral("(imported)"))) importedId = e.id;
        if (e.password == QStringLiteral("new-pass")) newestId = e.id;
    }
    for (const auto& [value, entry] : group->variants(QStringLiteral("notes"))) {
        if (value == QStringLiteral("first note")) firstNoteId = entry.id;
    }
    QString carrierB;
    for (const DuplicateEntry& e : group->group().entries) {
        // The core stamps above are seconds and DuplicateEntry::modified is milliseconds: only the
        // third row carries a code and is later than the second row's stamp, so it is the carrier
        // of code B.
        if (e.hasOtp && e.modified > 1'700'000'100'000) carrierB = e.id;
    }
    ASSERT_FALSE(carrierB.isEmpty());
    // The username comes from the copy with "Alice " and the URL from the first copy, showing that
    // each field's value may come from a different copy.
    group->choose(QStringLiteral("title"), importedId);
    group->choose(QStringLiteral("username"), newestId);
    group->choose(QStringLiteral("password"), newestId);
    group->choose(QStringLiteral("url"), firstNoteId);
    group->choose(QStringLiteral("notes"), firstNoteId);
    // Every field is chosen, but two copies carry codes, so the code source still has to be
    // picked.
    EXPECT_FALSE(group->ready());
    group->chooseOtp(carrierB);
    ASSERT_TRUE(group->ready());

    int merged = 0;
    QObject::connect(group.get(), &GroupMergeController::merged, group.get(), [&] { ++merged; });
    // merging() turns true at once and the button text switches while the merge is in flight.
    group->merge();
    EXPECT_TRUE(group->merging());
    EXPECT_EQ(group->mergeButtonText(), QStringLiteral("Merging…"));
    await(group->lastMerge());
    ASSERT_EQ(merged, 1);
    // The merge makes the list scan again; the test waits for that scan to finish before reading
    // the now empty list.
    ASSERT_TRUE(waitUntil([&] { return !list.scanning(); }));
    await(list.lastScan());
    EXPECT_TRUE(list.groupRows().isEmpty());
    EXPECT_TRUE(list.mergedAny());

    // The local copy holds one entry with the chosen values; the others are in its history.
    const core::Vault saved = openFile(readFile(VaultStore(supportDir()).cacheFile()));
    ASSERT_EQ(titlesOf(saved),
              (QStringList{QStringLiteral("Example (imported)"), QStringLiteral("Other")}));
    for (const core::Entry* e : saved.all_entries()) {
        if (e->title != "Example (imported)") continue;
        EXPECT_EQ(e->password, "new-pass");
        EXPECT_EQ(e->notes, "first note");
        EXPECT_EQ(e->fields.at("otp").text, kTotpB);
        // The two other copies, and the kept copy as it was: its own notes, not chosen,
        // stay recoverable.
        ASSERT_EQ(e->history.size(), 3u);
        // The last history item is the kept copy before the merge, still holding its own "second
        // note".
        EXPECT_EQ(e->history.back().notes, "second note");
        EXPECT_EQ(e->history.back().password, "new-pass");
    }
    // The two copies that were not kept are moved into the deleted list.
    EXPECT_EQ(saved.deleted.size(), 2u);
}

// A merge that the core rejects must emit no merged signal, clear the busy state and keep the
// choices made, so the user can try again.
TEST_F(DuplicatesScreenTest, AFailedMergeKeepsTheChoices) {
    openInCore({{"Example", "alice", "one", "https://example.com"},
                {"Example", "alice", "two", "https://example.com"}});
    DuplicatesController list(clockAtNow());
    m_services.give(list);
    list.scan();
    await(list.lastScan());
    std::unique_ptr<GroupMergeController> group(list.groupController(0));
    ASSERT_TRUE(group);
    const QString chosen = group->group().entries.at(1).id;
    group->choose(QStringLiteral("password"), chosen);
    // Another screen removed the copies meanwhile.
    for (const DuplicateEntry& e : group->group().entries) await(bridge::deleteEntry(e.id));
    int merged = 0;
    QObject::connect(group.get(), &GroupMergeController::merged, group.get(), [&] { ++merged; });

    group->merge();
    await(group->lastMerge());

    EXPECT_EQ(merged, 0);
    EXPECT_FALSE(group->merging());
    EXPECT_EQ(group->choices().value(QStringLiteral("password")), chosen);
    EXPECT_EQ(
        lastToast(),
        QStringLiteral("There is nothing to merge: fewer than two of these entries are left."));
}

// With the vault locked the scan fails; closeRequested carries false because nothing was merged.
TEST_F(DuplicatesScreenTest, AFailedScanClosesTheScreen) {
    openInCore({});
    await(bridge::lockVault());
    DuplicatesController list(clockAtNow());
    m_services.give(list);
    std::optional<bool> closedWith;
    QObject::connect(&list, &DuplicatesController::closeRequested, &list,
                     [&](bool mergedAny) { closedWith = mergedAny; });
    list.scan();
    await(list.lastScan());
    EXPECT_EQ(closedWith, false);
    EXPECT_EQ(lastToast(), QStringLiteral("The vault is locked. Unlock it and try again."));
}

}  // namespace
}  // namespace tessarn::app::settingstest
