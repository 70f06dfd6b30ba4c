// Screenshots of the settings and duplicate screens in light and dark, English and Spanish, drawn
// by the xcb platform under Xvfb (run by the app_screens.settings_shots test, which sets
// TESSARN_SHOTS_DIR). The PNGs stay in the build folder for a look.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/vault_store.h"
#include "settings_test_support.h"
#include "src/theme.h"
#include "tests/support/inside_window.h"
#include "tests/support/settled_frame.h"

namespace tessarn::app::settingstest {
namespace {

// The root of the application with the settings screen as its first page.
const char kRoot[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

Item {
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.onSurface
    BackgroundGradient { anchors.fill: parent }
    StackView {
        objectName: "navigator"
        anchors.fill: parent
        initialItem: SettingsScreen {}
    }
    PillToastView { parent: Overlay.overlay; anchors.fill: parent; z: 1000 }
    function openDialog(file, props) {
        const dialog = Qt.createComponent("qrc:/qt/qml/Tessarn/" + file)
                           .createObject(Overlay.overlay, props)
        dialog.open()
        return dialog
    }
}
)";

// Depth-first search that returns the first object with the given name; it walks QObject children
// and then visual child items, because an item's visual children need not be its QObject children.
QObject* findNamed(QObject* root, const char* name) {
    if (!root) return nullptr;
    if (root->objectName() == QLatin1String(name)) return root;
    for (QObject* child : root->children()) {
        if (QObject* found = findNamed(child, name)) return found;
    }
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* child : item->childItems()) {
            if (QObject* found = findNamed(child, name)) return found;
        }
    }
    return nullptr;
}

// Until the picture stops changing: dialogs and screens have finished their transitions.
void settle(QQuickWindow& window) { (void)testing::settledFrame(&window); }

// The settings screen in a window of its own, as the application shows it.
struct ScreenWindow {
    // Fields are destroyed in reverse order, so root goes before window and engine.
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> root;
    QQuickItem* item = nullptr;

    // Adds the module's qrc import path and the test services to the engine, then creates the
    // inline root under a URL inside the Tessarn folder and fills the 520×860 window with it.
    void start(const TestServices& services) {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        services.provideTo(engine);
        window.resize(520, 860);
        QQmlComponent component(&engine);
        component.setData(kRoot, QUrl(QStringLiteral("qrc:/qt/qml/Tessarn/ShotRoot.qml")));
        root.reset(component.create());
        // On failure this returns from start; callers wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop the test.
        ASSERT_TRUE(root) << component.errorString().toStdString();
        item = qobject_cast<QQuickItem*>(root.get());
        item->setParentItem(window.contentItem());
        item->setSize(window.size());
        window.show();
    }
    // Deletes the QML tree while the window and engine still exist.
    ~ScreenWindow() { root.reset(); }
};

// Screenshots are taken only when an output folder is set and the xcb platform is in use.
bool underXvfb() {
    return !qEnvironmentVariableIsEmpty("TESSARN_SHOTS_DIR") &&
           QGuiApplication::platformName() == QLatin1String("xcb");
}

class SettingsOnScreen : public ScreenFixture {};

TEST_F(SettingsOnScreen, LightDarkEnglishSpanish) {
    const QString dir = qEnvironmentVariable("TESSARN_SHOTS_DIR");
    if (!underXvfb())
        GTEST_SKIP() << "screenshots are taken under Xvfb by app_screens.settings_shots";
    ASSERT_TRUE(QDir().mkpath(dir));
    // Keeps a style that is already set and falls back to Material otherwise.
    if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Material"));
    // Two entries share the site "example" so that the duplicates screen has a group to show.
    openInCore({{"Example", "alice", "old-pass", "https://example.com", "first note"},
                {"Example (imported)", "alice", "new-pass", "https://login.example.com", "other"},
                {"Bank", "me", "pw2", "https://bank.example.org"}});
    // A linked file named Personal.kdbx gives the vault card a linked account to show.
    linkFile(path(QStringLiteral("Personal.kdbx")), readFile(VaultStore(supportDir()).cacheFile()));

    // Four passes; the tag reads, for example, "dark-es", and every file name ends with it.
    for (const bool dark : {false, true}) {
        for (const QString& lang : {QStringLiteral("en"), QStringLiteral("es")}) {
            const QString tag = QStringLiteral("%1-%2").arg(dark ? "dark" : "light", lang);
            SCOPED_TRACE(tag.toStdString());
            AppTheme::instance()->setDark(dark, false);
            AppLocalizations::setCurrent(*lookupAppLocalizations(QLocale(lang)));
            // A fresh window for each pass, so the theme and language set above apply when the
            // screen is created.
            ScreenWindow shown;
            ASSERT_NO_FATAL_FAILURE(shown.start(m_services));
            QQuickWindow& window = shown.window;
            QQuickItem* item = shown.item;
            // Saves the settled frame as "<state>-<tag>.png", for example "settings-light-en.png".
            const auto shoot = [&](const QString& state) {
                const QImage image = testing::settledFrame(&window);
                ASSERT_FALSE(image.isNull());
                ASSERT_TRUE(image.save(dir + QStringLiteral("/%1-%2.png").arg(state, tag)));
            };

            // The same at the narrowest width the screens are made for (420 pixels), with
            // every button of `shown` (a dialog or a screen) inside the window.
            const auto shootNarrow = [&](const QString& state, QObject* check) {
                // Narrows the window to 420 pixels, takes a shot, lists the buttons of check that
                // fall outside the window, then restores 520 pixels.
                window.resize(420, 860);
                item->setSize(window.size());
                shoot(state);
                const QStringList outside = testing::outsideWindow(check, window);
                EXPECT_TRUE(outside.isEmpty()) << qPrintable(state + QStringLiteral(": ") +
                                                             outside.join(QStringLiteral(", ")));
                window.resize(520, 860);
                item->setSize(window.size());
            };

            QObject* settings = nullptr;
            // Waits up to 5000 ms for the settings screen; on failure the message shows the
            // navigator's stack depth.
            ASSERT_TRUE(waitUntil(
                [&] {
                    settings = findNamed(window.contentItem(), "settingsScreen");
                    return settings != nullptr;
                },
                5000))
                << qPrintable(
                       findNamed(window.contentItem(), "navigator")->property("depth").toString());
            ASSERT_TRUE(waitUntil([&] { return findNamed(settings, "vaultCard") != nullptr; }));
            shoot(QStringLiteral("settings"));
            // Still usable when the window is narrowed to 420 pixels.
            window.resize(420, 860);
            item->setSize(window.size());
            shoot(QStringLiteral("settings-narrow"));
            window.resize(520, 860);
            item->setSize(window.size());

            QObject* change = findNamed(window.contentItem(), "changePasswordButton");
            ASSERT_TRUE(change);
            QMetaObject::invokeMethod(change, "clicked");
            QObject* submit = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                submit = findNamed(window.contentItem(), "changeSubmitButton");
                return submit != nullptr;
            }));
            QMetaObject::invokeMethod(submit, "clicked");  // empty new password: the policy says so
            shoot(QStringLiteral("settings-change-password"));
            shootNarrow(QStringLiteral("settings-change-password-narrow"),
                        findNamed(window.contentItem(), "changePasswordDialog"));
            QObject* cancel = findNamed(window.contentItem(), "changeCancelButton");
            ASSERT_TRUE(cancel);
            QMetaObject::invokeMethod(cancel, "clicked");
            settle(window);

            // Clicking the switch opens the master-password prompt, which the test shows and then
            // closes without answering.
            QMetaObject::invokeMethod(findNamed(window.contentItem(), "biometricSwitch"),
                                      "clicked");
            QObject* master = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                master = findNamed(window.contentItem(), "masterPasswordDialog");
                return master && master->property("visible").toBool();
            }));
            shoot(QStringLiteral("settings-master-password"));
            shootNarrow(QStringLiteral("settings-master-password-narrow"), master);
            QMetaObject::invokeMethod(master, "close");
            settle(window);

            // The import dialogs and their summaries, with long names and counts.
            QMetaObject::invokeMethod(
                settings, "showKdbxDialog",
                Q_ARG(QVariant, QStringLiteral("Shared family vault from the old laptop.kdbx")),
                Q_ARG(QVariant, QByteArray("not read until Import")));
            QObject* kdbx = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                kdbx = findNamed(window.contentItem(), "importKdbxDialog");
                return kdbx && kdbx->property("opened").toBool();
            }));
            shootNarrow(QStringLiteral("settings-import-kdbx-narrow"), kdbx);
            QMetaObject::invokeMethod(kdbx, "close");
            settle(window);

            // A summary with a conflict whose stored title is longer than the original, to test
            // wrapping.
            const QVariantMap merged{
                {"format", "kdbx"},
                {"added", 12},
                {"skipped", 3},
                {"conflicts",
                 QVariantList{QVariantMap{{"title", "Example"},
                                          {"storedTitle", "Example (imported 2026-12-15)"}}}}};
            QMetaObject::invokeMethod(settings, "showSummary", Q_ARG(QVariant, merged));
            QObject* mergedDialog = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                mergedDialog = findNamed(window.contentItem(), "mergeImportSummaryDialog");
                return mergedDialog && mergedDialog->property("opened").toBool();
            }));
            shootNarrow(QStringLiteral("settings-merge-summary-narrow"), mergedDialog);
            QMetaObject::invokeMethod(mergedDialog, "close");
            settle(window);

            const QVariantMap counts{{"format", "bitwarden"}, {"entries", 248}, {"folders", 12},
                                     {"withPassword", 240},   {"withOtp", 31},  {"withPasskey", 4}};
            const QVariantMap props{{"summary", counts}};
            QVariant imported;
            // The root's openDialog creates the dialog in the overlay and returns it, so the test
            // closes and deletes it itself.
            QMetaObject::invokeMethod(item, "openDialog", Q_RETURN_ARG(QVariant, imported),
                                      Q_ARG(QVariant, QStringLiteral("ImportSummaryDialog.qml")),
                                      Q_ARG(QVariant, props));
            QObject* importSummary = imported.value<QObject*>();
            ASSERT_TRUE(importSummary);
            ASSERT_TRUE(waitUntil([&] { return importSummary->property("opened").toBool(); }));
            shootNarrow(QStringLiteral("settings-import-summary-narrow"), importSummary);
            QMetaObject::invokeMethod(importSummary, "close");
            settle(window);
            delete importSummary;

            // The duplicates screen counts as ready once mergedAny is set and its group list is
            // visible.
            QMetaObject::invokeMethod(findNamed(window.contentItem(), "duplicatesButton"),
                                      "clicked");
            QObject* duplicates = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                duplicates = findNamed(window.contentItem(), "duplicatesScreen");
                return duplicates && !duplicates->property("mergedAny").isNull() &&
                       findNamed(duplicates, "groupList") &&
                       findNamed(duplicates, "groupList")->property("visible").toBool();
            }));
            shoot(QStringLiteral("duplicates"));
            shootNarrow(QStringLiteral("duplicates-narrow"), duplicates);

            // Opens the first duplicate group on the group-merge screen.
            QMetaObject::invokeMethod(duplicates, "openGroup", Q_ARG(QVariant, 0));
            ASSERT_TRUE(waitUntil(
                [&] { return findNamed(window.contentItem(), "groupMergeScreen") != nullptr; }));
            shoot(QStringLiteral("group-merge"));
            shootNarrow(QStringLiteral("group-merge-narrow"),
                        findNamed(window.contentItem(), "groupMergeScreen"));
            window.hide();
        }
    }
    // Restores English and the light theme after the loops, so later tests do not inherit the last
    // pass.
    AppLocalizations::setCurrent(AppLocalizationsEn());
    AppTheme::instance()->setDark(false, false);
}

// Tab walks the actions in reading order; Enter runs the focused one; Esc closes its dialog.
TEST_F(SettingsOnScreen, KeyboardReachesEveryActionInReadingOrder) {
    if (!underXvfb()) GTEST_SKIP() << "needs a real window: run by app_screens.settings_shots";
    if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Material"));
    openInCore({{"Mail", "me", "pw1", "https://mail.example.org"}});
    ScreenWindow shown;
    ASSERT_NO_FATAL_FAILURE(shown.start(m_services));
    shown.window.requestActivate();
    // Key clicks only reach the focus item of an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    ASSERT_TRUE(waitUntil([&] { return findNamed(shown.item, "vaultCard") != nullptr; }));
    settle(shown.window);

    QStringList order;
    // Presses Tab 20 times and records each named focus item the first time it is seen; unnamed
    // items are skipped.
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(&shown.window, Qt::Key_Tab);
        QQuickItem* focused = shown.window.activeFocusItem();
        const QString name = focused ? focused->objectName() : QString();
        if (!name.isEmpty() && !order.contains(name)) order << name;
    }
    const QStringList expected{
        QStringLiteral("importEntriesButton"),  QStringLiteral("importKdbxButton"),
        QStringLiteral("exportButton"),         QStringLiteral("duplicatesButton"),
        QStringLiteral("changePasswordButton"), QStringLiteral("biometricSwitch"),
        QStringLiteral("privacyLink")};
    // Only the expected names are kept, so other named stops may come in between, but these must
    // appear in this order.
    QStringList seen;
    for (const QString& name : order) {
        if (expected.contains(name)) seen << name;
    }
    EXPECT_EQ(seen, expected) << order.join(u' ').toStdString();

    // Enter on "Change master password" opens its dialog with the focus in the first field.
    QQuickItem* change = qobject_cast<QQuickItem*>(findNamed(shown.item, "changePasswordButton"));
    ASSERT_TRUE(change);
    // Focus is placed on the button directly, so Return goes to it and the check does not depend
    // on the Tab walk above.
    change->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&shown.window, Qt::Key_Return);
    QObject* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = findNamed(shown.window.contentItem(), "changePasswordDialog");
        return dialog && dialog->property("opened").toBool();
    }));
    // The dialog must move the focus into its first field.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* focused = shown.window.activeFocusItem();
        return focused && focused->objectName() == QLatin1String("currentPasswordField");
    }));
    // Escape closes the dialog, and the test waits until it is no longer visible.
    QTest::keyClick(&shown.window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
}

}  // namespace
}  // namespace tessarn::app::settingstest
