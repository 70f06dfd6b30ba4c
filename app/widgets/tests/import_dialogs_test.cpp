// The KDBX import dialog's controller against the real core (wrong credentials keep it open, a
// key file alone is enough) and the texts the summary dialogs derive from their records.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include "bridge/api.h"
#include "screens/testing/tests/screen_test_support.h"
#include "widgets/import_dialogs.h"

namespace tessarn::app::importdialogtest {

using namespace screentest;

// One row of the source-label table. The name becomes the test's suffix through the
// instantiation's name generator.
struct LabelCase {
    const char* name;
    const char* fileName;
    const char* label;
};

class ImportDialogsSourceLabel : public ::testing::TestWithParam<LabelCase> {};

// A final ".kdbx" is dropped in any case, as long as something is left before it. ".kdbx" alone
// stays, a ".kdbx" that is not at the end stays, and accented letters stay as they are.
TEST_P(ImportDialogsSourceLabel, DropsOnlyAFinalKdbxSuffix) {
    EXPECT_EQ(kdbxSourceLabel(QString::fromUtf8(GetParam().fileName)),
              QString::fromUtf8(GetParam().label));
}

INSTANTIATE_TEST_SUITE_P(, ImportDialogsSourceLabel,
                         ::testing::Values(LabelCase{"UpperCaseSuffix", "Work.KDBX", "Work"},
                                           LabelCase{"OnlySuffix", ".kdbx", ".kdbx"},
                                           LabelCase{"OtherEnding", "notes.kdbx.bak",
                                                     "notes.kdbx.bak"},
                                           LabelCase{"Accents", "Bóveda.kdbx", "Bóveda"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Known tags map to display labels. An unknown tag is shown exactly as it is, in its own case.
TEST(ImportDialogsFormat, KnownTagsHaveLabelsOthersShowThemselves) {
    EXPECT_EQ(formatChipLabel("bitwarden"), "Bitwarden JSON");
    EXPECT_EQ(formatChipLabel("csv"), "CSV");
    EXPECT_EQ(formatChipLabel("keepass_xml"), "KeePass XML");
    EXPECT_EQ(formatChipLabel("1password"), "1password");
}

// The summary holds "Work", 2 added, 1 skipped and two conflicts. The map keeps the counts, keeps
// the conflicts in their order and keeps an empty title as an empty string.
TEST(ImportDialogsFormat, MergeSummaryKeepsConflictsInOrder) {
    ImportMergeSummary summary{
        "Work", 2, 1, {{"", "u", "n", "Imported 1"}, {"B", "", "", "B (2)"}}};
    const QVariantMap shown = importMergeSummaryToVariant(summary);
    EXPECT_EQ(shown.value("added").toInt(), 2);
    EXPECT_EQ(shown.value("skipped").toInt(), 1);
    const QVariantList conflicts = shown.value("conflicts").toList();
    ASSERT_EQ(conflicts.size(), 2);
    EXPECT_EQ(conflicts[0].toMap().value("title").toString(), "");
    EXPECT_EQ(conflicts[1].toMap().value("storedTitle").toString(), "B (2)");
}

class ImportKdbxDialog : public ::testing::Test {
protected:
    // Each test gets a fresh ScreenWorld and an open vault holding "Mine" under kPassword to merge
    // into.
    void SetUp() override {
        world = std::make_unique<ScreenWorld>();
        // An open vault to merge into.
        await(bridge::openVault(synctest::saveVault(synctest::makeVault({"Mine"})), "Mine",
                                kPassword));
    }
    std::unique_ptr<ScreenWorld> world;
};

TEST_F(ImportKdbxDialog, WrongPasswordKeepsTheDialogOpenThenTheRightOneMerges) {
    ImportKdbxController dialog;
    world->services.give(dialog);
    dialog.setFileName("Other.KDBX");
    dialog.setBytes(synctest::saveVault(synctest::makeVault({"Theirs", "Mine"})));
    QSignalSpy merged(&dialog, &ImportKdbxController::merged);
    QSignalSpy failed(&dialog, &ImportKdbxController::failed);

    // Without a password or key file, submit does nothing and never turns busy.
    EXPECT_FALSE(dialog.hasCredentials());
    dialog.submit();  // nothing to submit
    EXPECT_FALSE(dialog.busy());

    dialog.setPassword("wrong");
    dialog.submit();
    EXPECT_TRUE(dialog.busy());
    await(dialog.lastAction());
    EXPECT_TRUE(dialog.wrongPassword());
    EXPECT_FALSE(dialog.busy());
    // A wrong password keeps the dialog open and keeps the typed text. Neither merged nor failed
    // is sent.
    EXPECT_EQ(dialog.password(), "wrong");
    EXPECT_TRUE(merged.isEmpty());
    EXPECT_TRUE(failed.isEmpty());

    dialog.setPassword(kPassword);
    dialog.submit();
    EXPECT_FALSE(dialog.wrongPassword());  // cleared as the next attempt starts
    await(dialog.lastAction());
    ASSERT_EQ(merged.size(), 1);
    const QVariantMap summary = merged.first().at(0).toMap();
    // The label comes from the file name "Other.KDBX" with its suffix dropped. The file holds two
    // entries and "Mine" also exists in the open vault, so only their sum is checked, not how they
    // split between added and skipped.
    EXPECT_EQ(summary.value("format").toString(), "Other");
    EXPECT_EQ(summary.value("added").toInt() + summary.value("skipped").toInt(), 2);
    ASSERT_TRUE(dialog.summary().has_value());
}

TEST_F(ImportKdbxDialog, KeyFileAloneIsEnough) {
    // The fake content picker hands back this key file. The vault it opens has no password.
    const QString dir = QStringLiteral(TESSARN_FIXTURES_DIR "/kdbxweb/");
    world->contentPicker.path = dir + "NoPassWithKeyFile.key";
    ImportKdbxController dialog;
    world->services.give(dialog);
    dialog.setFileName("NoPassWithKeyFile.kdbx");
    dialog.setBytes(readFile(dir + "NoPassWithKeyFile.kdbx"));
    // Stops early when the fixture bytes could not be read, naming the folder.
    ASSERT_FALSE(dialog.bytes().isEmpty()) << "fixtures missing in " << dir.toStdString();
    dialog.pickKeyFile();
    await(dialog.lastAction());
    // Only the file name of the picked path is shown, and a key file alone counts as credentials.
    EXPECT_EQ(dialog.keyFileName(), "NoPassWithKeyFile.key");
    EXPECT_TRUE(dialog.hasCredentials());
    QSignalSpy merged(&dialog, &ImportKdbxController::merged);
    dialog.submit();
    await(dialog.lastAction());
    ASSERT_EQ(merged.size(), 1) << (dialog.failure() ? "failed" : "");
    EXPECT_EQ(merged.first().at(0).toMap().value("format").toString(), "NoPassWithKeyFile");

    // Removing the key file also removes the only credential, so submit would be refused again.
    dialog.removeKeyFile();
    EXPECT_FALSE(dialog.hasKeyFile());
    EXPECT_FALSE(dialog.hasCredentials());
}

// Bytes that are not a vault fail with a reason other than a wrong password. failed is sent once
// with a non-empty message and failure() is set.
TEST_F(ImportKdbxDialog, OtherFailuresCloseWithTheError) {
    ImportKdbxController dialog;
    world->services.give(dialog);
    dialog.setFileName("broken.kdbx");
    dialog.setBytes("not a vault at all");
    dialog.setPassword("x");
    QSignalSpy failed(&dialog, &ImportKdbxController::failed);
    dialog.submit();
    await(dialog.lastAction());
    ASSERT_EQ(failed.size(), 1);
    EXPECT_FALSE(dialog.wrongPassword());
    EXPECT_TRUE(dialog.failure() != nullptr);
    EXPECT_FALSE(failed.first().at(0).toString().isEmpty());
}

TEST_F(ImportKdbxDialog, PassesWhatWasTypedAndTheLabelToTheImporter) {
    ImportKdbxController dialog;
    world->services.give(dialog);
    QString seenPassword, seenLabel;
    std::optional<QByteArray> seenKey;
    dialog.setImporter([&](const QByteArray&, const std::optional<QByteArray>& key,
                           const QString& password, const QString& label) {
        seenKey = key;
        seenPassword = password;
        seenLabel = label;
        return QtFuture::makeReadyFuture(ImportMergeSummary{label, 0, 0, {}});
    });
    dialog.setFileName("Team.kdbx");
    dialog.setPassword(" spaced ");
    dialog.submit();
    await(dialog.lastAction());
    // The password goes through untrimmed, the label is "Team.kdbx" without its suffix, and no key
    // file means no key at all rather than empty bytes.
    EXPECT_EQ(seenPassword, " spaced ");
    EXPECT_EQ(seenLabel, "Team");
    EXPECT_FALSE(seenKey.has_value());
}

TEST_F(ImportKdbxDialog, FailingKeyFilePickerChangesNothing) {
    // The fake picker reports an error. Its text becomes the toast, and the dialog gains no key
    // file and is not left busy.
    world->contentPicker.error = QStringLiteral("no portal");
    ImportKdbxController dialog;
    world->services.give(dialog);
    dialog.pickKeyFile();
    await(dialog.lastAction());
    EXPECT_FALSE(dialog.hasKeyFile());
    EXPECT_FALSE(dialog.busy());
    EXPECT_EQ(world->lastToast(), "no portal");
}

}  // namespace tessarn::app::importdialogtest

namespace tessarn::app::importdialogtest {

// The dialogs' QML compiles (the settings screen opens the KDBX import and the merge summary).
TEST(ImportDialogsQml, EveryDialogBuilds) {
    // The app must exist before the engine. The import path lets each file resolve the Tessarn
    // module from the compiled-in resources, and isReady means the component compiled without
    // errors.
    ensureApp();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    for (const char* file :
         {"ImportKdbxDialog.qml", "ImportSummaryDialog.qml", "MergeImportSummaryDialog.qml"}) {
        SCOPED_TRACE(file);
        QQmlComponent component(&engine,
                                QUrl(QStringLiteral("qrc:/qt/qml/Tessarn/") + QLatin1String(file)));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    }
}

}  // namespace tessarn::app::importdialogtest
