// The entry screens and sheets as the application shows them: the real root (TessarnApp.qml)
// with its navigator, the real core behind the controllers. Every state loads without a QML
// warning and shows what its controller holds. With TESSARN_ENTRY_SHOTS set to a folder (as
// EntryScreenshots runs them, under Xvfb with the xcb platform) each state is also saved as a
// PNG in light and dark, English and Spanish.
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <QtQuick/QQuickWindow>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "entry_test_support.h"
#include "screens/entry/detail_controller.h"
#include "screens/entry/entry_editor_controller.h"
#include "services/entry_draft_cache.h"
#include "src/app_runtime.h"
#include "src/theme.h"
#include "tests/support/inside_window.h"
#include "tests/support/settled_frame.h"
#include "ui_core/navigation.h"
#include "widgets/add_otp_controller.h"

namespace tessarn::app {
namespace {

using namespace entrytest;

// The lock guards the list because Qt can call a message handler from any thread.
QMutex g_warningsLock;
QStringList g_warnings;
// The handler that was active before recordWarnings, so every message still reaches it.
QtMessageHandler g_previous = nullptr;

// Keeps warnings, criticals and fatals whose text mentions "qml"; debug and info messages and
// unrelated text are not recorded, yet all of them are forwarded.
void recordWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg && text.contains("qml")) {
        QMutexLocker lock(&g_warningsLock);
        g_warnings << text;
    }
    if (g_previous) g_previous(type, context, text);
}

// One of the four look combinations; name becomes the suffix of each PNG file name.
struct Look {
    const char* name;
    bool dark;
    bool spanish;
};
constexpr Look kLooks[] = {
    {"light-en", false, false},
    {"dark-en", true, false},
    {"light-es", false, true},
    {"dark-es", true, true},
};

class EntryScreensQml : public EntryScreenTest {
protected:
    // The handler is installed and the list cleared after the base setup, so only this test's
    // messages count. m_mail is the entry with a one-time code used by the detail and editor
    // states.
    void SetUp() override {
        EntryScreenTest::SetUp();
        prepareUi(nullptr);
        g_previous = qInstallMessageHandler(recordWarnings);
        g_warnings.clear();
        m_shots = qEnvironmentVariable("TESSARN_ENTRY_SHOTS");
        if (!m_shots.isEmpty()) QDir().mkpath(m_shots);
        m_mail = addRichEntry();
    }
    // The app is closed first so warnings raised while QML objects are destroyed are still caught.
    // The theme goes back to light, and only then is the warning list checked.
    void TearDown() override {
        closeApp();
        qInstallMessageHandler(g_previous);
        AppTheme::instance()->setDark(false, false);
        EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join("\n").toStdString();
        EntryScreenTest::TearDown();
    }

    // A fresh root in the given look (the texts are chosen when a screen is created).
    void openApp(const Look& look) {
        closeApp();
        setSpanish(look.spanish);
        AppTheme::instance()->setDark(look.dark, false);
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath("qrc:/qt/qml");
        m_services->provideTo(*m_engine);
        QQmlComponent component(m_engine.get());
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import Tessarn
            TessarnApp {
                id: app
                function navigator() {
                    for (let i = 0; i < app.children.length; ++i)
                        if (app.children[i].objectName === "navigator") return app.children[i]
                    return null
                }
                function pushScreen(file, props) {
                    return navigator().push(Qt.resolvedUrl("qrc:/qt/qml/Tessarn/" + file),
                                            props, StackView.Immediate)
                }
                function openSheet(file, props) {
                    const c = Qt.createComponent("qrc:/qt/qml/Tessarn/" + file)
                    const sheet = c.createObject(app, props)
                    sheet.open()
                    return sheet
                }
            }
        )",
                          QUrl("qrc:/entry_screens_test.qml"));
        // The root is placed in a 480 by 820 window, and the test waits until the window is
        // exposed so frames can be grabbed.
        m_root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(m_root, nullptr) << component.errorString().toStdString();
        m_window = std::make_unique<QQuickWindow>();
        m_window->resize(480, 820);
        m_root->setParentItem(m_window->contentItem());
        m_root->setSize(QSizeF(480, 820));
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // The root is deleted before the window and the engine that created it; deleting a null root
    // on the first call does nothing.
    void closeApp() {
        delete m_root;
        m_root = nullptr;
        m_window.reset();
        m_engine.reset();
    }

    // Returns null when the pushed object is not a QQuickItem.
    QQuickItem* push(const QString& file, const QVariantMap& props) {
        QVariant item;
        QMetaObject::invokeMethod(m_root, "pushScreen", Q_RETURN_ARG(QVariant, item),
                                  Q_ARG(QVariant, file), Q_ARG(QVariant, props));
        return qobject_cast<QQuickItem*>(item.value<QObject*>());
    }
    // Returns the created sheet, already opened by the QML helper.
    QObject* openSheet(const QString& file, const QVariantMap& props) {
        QVariant sheet;
        QMetaObject::invokeMethod(m_root, "openSheet", Q_RETURN_ARG(QVariant, sheet),
                                  Q_ARG(QVariant, file), Q_ARG(QVariant, props));
        return sheet.value<QObject*>();
    }
    template <class C>
    C* controllerOf(QObject* screen) {
        // Takes the first descendant of type C; a null screen gives a null controller, so callers
        // can check the result with ASSERT_NE.
        return screen ? screen->findChild<C*>() : nullptr;
    }
    QString textOf(const char* objectName) {
        auto* item = m_root->findChild<QQuickItem*>(objectName);
        if (!item) item = m_window->contentItem()->findChild<QQuickItem*>(objectName);
        return item ? item->property("text").toString() : QStringLiteral("<none>");
    }

    // Waits for transitions to end (the picture stops changing), then keeps a PNG when asked to.
    void shoot(const QString& state, const Look& look) {
        // The frame is always waited for, so later steps see a settled screen even when no PNG is
        // kept.
        const QImage image = testing::settledFrame(m_window.get());
        if (m_shots.isEmpty()) return;
        EXPECT_FALSE(image.isNull());
        image.save(QStringLiteral("%1/%2-%3.png").arg(m_shots, state, look.name));
    }

    void typeText(const char* text) {
        // One key click per character, so only plain single-byte text can be typed this way.
        for (const char* c = text; *c; ++c) QTest::keyClick(m_window.get(), *c);
    }

    // The same at the narrowest width the screens are made for (420 pixels); every button of
    // `check` (a dialog or a sheet) lies inside the window.
    void shootNarrow(const QString& state, const Look& look, QObject* check = nullptr) {
        // After the 420-pixel shot and check, the window and root return to 480 so the next state
        // starts at the usual width.
        m_window->resize(420, 820);
        m_root->setSize(QSizeF(420, 820));
        shoot(state, look);
        if (check) {
            const QStringList outside = testing::outsideWindow(check, *m_window);
            EXPECT_TRUE(outside.isEmpty())
                << qPrintable(state + QStringLiteral(": ") + outside.join(QStringLiteral(", ")));
        }
        m_window->resize(480, 820);
        m_root->setSize(QSizeF(480, 820));
    }

    QString m_shots;
    QString m_mail;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    QQuickItem* m_root = nullptr;
};

// Each look gets a fresh root; the detail screen waits until the code is shown before comparing it
// with the controller's text.
TEST_F(EntryScreensQml, DetailScreenStates) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        openApp(look);
        QQuickItem* screen = push("DetailScreen.qml", {{"entryId", m_mail}});
        ASSERT_NE(screen, nullptr);
        auto* ctrl = controllerOf<DetailController>(screen);
        ASSERT_NE(ctrl, nullptr);
        ASSERT_TRUE(waitUntil([&] { return ctrl->otpShown(); }));
        EXPECT_EQ(textOf("otpCode"), ctrl->otpText());
        shoot("detail", look);
        // Still usable when the window is narrowed to 420 pixels.
        shootNarrow("detail-narrow", look);

        ctrl->toggleReveal();
        shoot("detail-revealed", look);

        auto* dialog = screen->findChild<QObject*>("deleteDialog");
        ASSERT_NE(dialog, nullptr);
        QMetaObject::invokeMethod(dialog, "open");
        shoot("detail-delete-dialog", look);
        shootNarrow("detail-delete-dialog-narrow", look, dialog);
        QMetaObject::invokeMethod(dialog, "close");

        // An id with no entry must end in a load error instead of an empty screen.
        QQuickItem* missing = push("DetailScreen.qml", {{"entryId", "no-such-entry"}});
        auto* missingCtrl = controllerOf<DetailController>(missing);
        ASSERT_TRUE(waitUntil([&] { return !missingCtrl->error().isEmpty(); }));
        shoot("detail-load-error", look);
    }
}

TEST_F(EntryScreensQml, EditorScreenStates) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        openApp(look);
        QQuickItem* fresh = push("EntryEditorScreen.qml", {{"entryId", ""}});
        auto* freshCtrl = controllerOf<EntryEditorController>(fresh);
        ASSERT_NE(freshCtrl, nullptr);
        shoot("editor-new", look);
        // Saving the blank new form shows the "title required" state.
        freshCtrl->save();
        EXPECT_FALSE(freshCtrl->error().isEmpty());
        shoot("editor-title-required", look);

        QQuickItem* edit = push("EntryEditorScreen.qml", {{"entryId", m_mail}});
        auto* editCtrl = controllerOf<EntryEditorController>(edit);
        ASSERT_TRUE(waitUntil([&] { return !editCtrl->loading(); }));
        EXPECT_EQ(editCtrl->title(), "Mail");
        shoot("editor-edit", look);
        shootNarrow("editor-edit-narrow", look);
        // Removal and a shown password are turned on together so a single picture covers both.
        editCtrl->toggleRemoveOtp();
        editCtrl->toggleShowPassword();
        shoot("editor-removing-code", look);
        auto* leave = edit->findChild<QObject*>("unsavedChangesDialog");
        ASSERT_NE(leave, nullptr);
        QMetaObject::invokeMethod(leave, "open");
        shootNarrow("editor-unsaved-dialog-narrow", look, leave);
        QMetaObject::invokeMethod(leave, "close");
        ASSERT_TRUE(waitUntil([&] { return !leave->property("visible").toBool(); }));

        // A draft kept across a lock comes back with its notice.
        editCtrl->stashDraft();
        QQuickItem* again = push("EntryEditorScreen.qml", {{"entryId", m_mail}});
        auto* againCtrl = controllerOf<EntryEditorController>(again);
        ASSERT_TRUE(waitUntil([&] { return againCtrl->draftRestored(); }));
        shoot("editor-draft-restored", look);
        m_services->drafts().clearAll();

        QMetaObject::invokeMethod(again, "openGenerator");
        shoot("generator-sheet", look);
        shootNarrow("generator-sheet-narrow", look,
                    again->findChild<QObject*>("passwordGeneratorSheet"));
    }
}

// Long notes: the detail screen shows every line (no cut at 1,000); the editor keeps them in a
// box of at most eight lines that scrolls, and follows the caret to the end.
TEST_F(EntryScreensQml, LongNotesAreShownWholeAndScrollInTheEditor) {
    QString notes;
    // 1500 lines each ending in a newline, then "the end", give 1501 lines, more than the 1,000
    // the detail screen must not cut at.
    for (int n = 0; n < 1500; ++n) notes += QStringLiteral("line %1 of the notes\n").arg(n);
    notes += QStringLiteral("the end");
    const QString id = await(bridge::addEntry(EntryInput{.title = "Long",
                                                         .username = "",
                                                         .password = "",
                                                         .url = "",
                                                         .notes = notes,
                                                         .otp = std::nullopt}));
    openApp(kLooks[0]);
    // Finds the item of the given type whose text equals the whole notes, so a partial or
    // truncated copy never matches.
    const auto itemShowing = [&](QQuickItem* screen, const char* type) -> QQuickItem* {
        for (QQuickItem* item : screen->findChildren<QQuickItem*>()) {
            if (item->inherits(type) && item->property("text").toString() == notes) {
                return item;
            }
        }
        return nullptr;
    };

    QQuickItem* detail = push("DetailScreen.qml", {{"entryId", id}});
    ASSERT_TRUE(waitUntil([&] { return itemShowing(detail, "QQuickText") != nullptr; }));
    QQuickItem* shown = itemShowing(detail, "QQuickText");
    EXPECT_EQ(shown->property("lineCount").toInt(), 1501);
    EXPECT_FALSE(shown->property("truncated").toBool());

    QQuickItem* editor = push("EntryEditorScreen.qml", {{"entryId", id}});
    ASSERT_TRUE(waitUntil([&] { return itemShowing(editor, "QQuickTextArea") != nullptr; }));
    QQuickItem* area = itemShowing(editor, "QQuickTextArea");
    // The text area sits in the scroll view's content, whose parent is the flickable that scrolls.
    QQuickItem* view = area->parentItem();  // the scroll view's content
    ASSERT_NE(view, nullptr);
    auto* flickable = view->parentItem();
    ASSERT_NE(flickable, nullptr);
    // Eight lines of 20 pixels plus 24 pixels gives at most 184 pixels for the box.
    EXPECT_LE(flickable->height(), 8 * 20 + 24);
    // The area itself grows with its text: over 15000 pixels for about 1500 lines.
    EXPECT_GT(area->height(), 1000 * 15);
    area->forceActiveFocus();
    area->setProperty("cursorPosition", notes.size());
    // Moving the caret to the end must scroll the flickable to within 40 pixels of the bottom.
    ASSERT_TRUE(waitUntil([&] {
        return flickable->property("contentY").toDouble() >
               area->height() - flickable->height() - 40;
    })) << flickable->property("contentY").toDouble();
}

// Two extra entries are added, one with a code and one without, so the sheet has candidates to
// list.
TEST_F(EntryScreensQml, AddCodeSheetStates) {
    add({.title = "Example",
         .username = "alice",
         .password = "pw",
         .url = "https://example.com",
         .notes = "",
         .otp = std::nullopt});
    add({.title = "Example staging",
         .username = "ops",
         .password = "pw",
         .url = "",
         .notes = "",
         .otp = kOtpUri});
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        openApp(look);
        QObject* sheet = openSheet("AddOtpSheet.qml", {{"uri", kOtpUri}});
        ASSERT_NE(sheet, nullptr);
        auto* ctrl = controllerOf<AddOtpController>(sheet);
        ASSERT_NE(ctrl, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !ctrl->loading(); }));
        // The issuer also finds every "@example.org" user name.
        EXPECT_GE(ctrl->entries().size(), 2);
        shoot("add-code-sheet", look);
        shootNarrow("add-code-sheet-narrow", look, sheet);
        // A search text matching no entry shows the empty state.
        ctrl->setSearchText("nothing like this");
        ASSERT_TRUE(waitUntil([&] { return ctrl->entries().isEmpty(); }));
        shoot("add-code-sheet-no-match", look);
        QMetaObject::invokeMethod(sheet, "close");
        ASSERT_TRUE(waitUntil([&] { return !sheet->property("visible").toBool(); }));
    }
}

// Each field's label sits just above its field and clear of the field before, in both modes, at
// the default width and at 420 pixels, in English and Spanish (whose labels are longer).
TEST_F(EntryScreensQml, EveryLabelSitsOnItsField) {
    // English and Spanish at 480 and 420 pixels, for both a new and an existing entry: eight
    // layouts.
    for (const Look& look : {kLooks[0], kLooks[2]}) {
        for (const int width : {480, 420}) {
            for (const QString& id : {QString(), m_mail}) {
                SCOPED_TRACE(std::string(look.name) + " " + std::to_string(width) +
                             (id.isEmpty() ? " new" : " edit"));
                openApp(look);
                m_window->resize(width, 820);
                m_root->setSize(QSizeF(width, 820));
                QQuickItem* editor = push("EntryEditorScreen.qml", {{"entryId", id}});
                auto* ctrl = controllerOf<EntryEditorController>(editor);
                ASSERT_NE(ctrl, nullptr);
                ASSERT_TRUE(waitUntil([&] { return !ctrl->loading(); }));
                testing::settledFrame(m_window.get());
                // The labelled inputs, top to bottom: (label top, label bottom, field top,
                // field bottom) in window coordinates.
                std::vector<std::array<qreal, 4>> rows;
                // Collects every visible EntryTextInput, taking its first child as the label and
                // its second as the field.
                for (QQuickItem* item : editor->findChildren<QQuickItem*>()) {
                    if (!QString::fromLatin1(item->metaObject()->className())
                             .startsWith(QLatin1String("EntryTextInput")) ||
                        !item->isVisible())
                        continue;
                    const QList<QQuickItem*> parts = item->childItems();
                    ASSERT_GE(parts.size(), 2);
                    QQuickItem* label = parts[0];
                    QQuickItem* field = parts[1];
                    const qreal labelTop = label->mapToScene({0, 0}).y();
                    const qreal fieldTop = field->mapToScene({0, 0}).y();
                    rows.push_back({labelTop, labelTop + label->property("contentHeight").toReal(),
                                    fieldTop, fieldTop + field->height()});
                }
                ASSERT_GE(rows.size(), 6u);
                // Sorting by label top orders the rows top to bottom. For example, label bottom
                // 100 and field top 104 give a gap of 4, within 0 to 8. The label must also start
                // at least 4 pixels below the previous field's bottom.
                std::sort(rows.begin(), rows.end());
                for (size_t i = 0; i < rows.size(); ++i) {
                    const auto& [labelTop, labelBottom, fieldTop, fieldBottom] = rows[i];
                    EXPECT_GE(fieldTop - labelBottom, 0) << "input " << i;
                    EXPECT_LE(fieldTop - labelBottom, 8) << "input " << i;
                    if (i > 0) {
                        EXPECT_GE(labelTop - rows[i - 1][3], 4) << "input " << i;
                    }
                }
            }
        }
    }
}

// Keyboard only: the title has the focus, Tab goes on to the user name, Enter saves; Esc closes
// the generator sheet, then leaves the screen.
TEST_F(EntryScreensQml, EditorWorksFromTheKeyboard) {
    openApp(kLooks[0]);
    QQuickItem* editor = push("EntryEditorScreen.qml", {{"entryId", ""}});
    auto* ctrl = controllerOf<EntryEditorController>(editor);
    ASSERT_NE(ctrl, nullptr);
    // The wait lets the screen give the title its initial focus before any key is sent.
    spin(200);
    typeText("Bank");
    QTest::keyClick(m_window.get(), Qt::Key_Tab);
    typeText("alice");
    EXPECT_EQ(ctrl->title(), "Bank");
    EXPECT_EQ(ctrl->username(), "alice");

    QMetaObject::invokeMethod(editor, "openGenerator");
    spin(400);
    QPointer<QObject> sheet = editor->findChild<QObject*>("passwordGeneratorSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->property("opened").toBool());
    // Space presses the focused Regenerate button; the generated password is 20 characters long.
    QTest::keyClick(m_window.get(), Qt::Key_Space);  // the focused Regenerate button
    ASSERT_TRUE(waitUntil([&] { return ctrl->password().size() == 20; }));
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    // Closed, and gone with it: the next opening starts from the defaults again.
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));

    // The focus is back on the generator button; Tab goes on to the URL, where Enter saves.
    QTest::keyClick(m_window.get(), Qt::Key_Tab);
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    // Four entries: the two seeded ones, "Mail" added in SetUp, and "Bank".
    ASSERT_TRUE(waitUntil([&] { return !ctrl->saving() && list().size() == 4; }));
    const EntryDetail saved = detail(idOf("Bank"));
    EXPECT_EQ(saved.username, "alice");
    EXPECT_EQ(saved.password.size(), 20);
}

// The root drops the whole stack on every lock before the editor hears of it (its handler was
// connected first); the editor's form and fields are emptied all the same, with or without a
// transition, and no draft outlives the lock.
TEST_F(EntryScreensQml, TheLockEmptiesTheEditorWhenItDropsTheStack) {
    // The stack is replaced once with a transition and once without.
    for (const bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "immediate" : "animated");
        m_services->drafts().clearAll();
        // The root is a StackView whose Connections handler is connected to Navigation first, so
        // on lock it drops the editor before the editor's own handler runs.
        QQmlEngine engine;
        engine.addImportPath("qrc:/qt/qml");
        m_services->provideTo(engine);
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import Tessarn
            import Tessarn.Core
            StackView {
                id: nav
                width: 480; height: 800
                property bool immediate: false
                initialItem: Item {}
                Component { id: blank; Item {} }
                Connections {
                    target: Navigation
                    function onLocked() {
                        nav.replace(null, blank, nav.immediate ? StackView.Immediate
                                                               : StackView.ReplaceTransition)
                    }
                }
                function openEditor(id) {
                    return nav.push(Qt.resolvedUrl("qrc:/qt/qml/Tessarn/EntryEditorScreen.qml"),
                                    {"entryId": id}, StackView.Immediate)
                }
            }
        )",
                          QUrl("qrc:/entry_lock_test.qml"));
        std::unique_ptr<QObject> root(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        root->setProperty("immediate", immediate);
        QVariant item;
        QMetaObject::invokeMethod(root.get(), "openEditor", Q_RETURN_ARG(QVariant, item),
                                  Q_ARG(QVariant, m_mail));
        auto* ctrl = controllerOf<EntryEditorController>(item.value<QObject*>());
        ASSERT_NE(ctrl, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !ctrl->loading(); }));
        ctrl->setNotes("typed just before the idle lock");
        // QPointers become null if the replace destroys the editor or its controller, so the
        // checks below read nothing that has been freed.
        QPointer<QObject> editor = item.value<QObject*>();
        QPointer<EntryEditorController> form = ctrl;
        // Gathers the text of every text input and text edit under the editor; the list is empty
        // when the editor is gone.
        const auto fieldTexts = [&] {
            QStringList texts;
            if (editor) {
                for (QObject* child : editor->findChildren<QObject*>()) {
                    if (child->inherits("QQuickTextInput") || child->inherits("QQuickTextEdit"))
                        texts << child->property("text").toString();
                }
            }
            return texts;
        };
        ASSERT_TRUE(fieldTexts().contains("typed just before the idle lock"));

        lock();
        m_services->navigation().notifyLocked();
        // No draft may outlive the lock for this entry, whether the editor survives the replace or
        // not.
        EXPECT_FALSE(m_services->drafts().draft(m_mail));
        if (form) {
            EXPECT_EQ(form->fields(), EntryDraft{});
        }
        for (const QString& text : fieldTexts()) EXPECT_EQ(text, "");
        spin(400);
        // The vault is reopened so the next run of the loop finds "Mail" under the same id.
        openSession(m_vault);  // holds "Mail" under the same id
    }
}

// Runs the states above once more in a child under Xvfb with the real xcb platform (offscreen
// draws Material incompletely) and keeps their PNGs in <build>/entry-shots.
TEST(EntryScreenshots, EveryStateInBothLooksAndLanguages) {
    // The child processes run this binary with TESSARN_ENTRY_SHOTS set, so this test skips itself
    // there.
    if (!qEnvironmentVariableIsEmpty("TESSARN_ENTRY_SHOTS")) GTEST_SKIP() << "inside the child";
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty()) GTEST_FAIL() << "xvfb-run is missing (package xvfb)";
    const QString out = QStringLiteral(TESSARN_BINARY_DIR "/entry-shots");
    // Old pictures are removed so the checks below only see this run's files.
    QDir(out).removeRecursively();
    // One child per screen's states, side by side, each on a display of its own.
    std::vector<std::unique_ptr<QProcess>> children;
    for (const char* filter :
         {"EntryScreensQml.EditorScreenStates", "EntryScreensQml.DetailScreenStates",
          "EntryScreensQml.AddCodeSheetStates"}) {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        env.insert("TESSARN_ENTRY_SHOTS", out);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        // Each child gets its own display number in 100 to 899. For a pid of 1000 the three
        // children get 100 + (4000 + 0) % 800 = 100, then 100 + 4223 % 800 = 323, then 100 + 4446
        // % 800 = 546.
        const int display = 100 + static_cast<int>((getpid() * 4 + children.size() * 223) % 800);
        // The child is this same test binary, found through /proc/self/exe, run under xvfb-run and
        // limited by the gtest filter to one screen's states.
        child->start(xvfb, {"-a", "-n", QString::number(display), "-s", "-screen 0 1280x1024x24",
                            QFileInfo("/proc/self/exe").symLinkTarget(),
                            QStringLiteral("--gtest_filter=") + filter});
        children.push_back(std::move(child));
    }
    for (auto& child : children) {
        // Each child has up to 240000 ms (four minutes); a non-zero exit prints the child's merged
        // output.
        ASSERT_TRUE(child->waitForFinished(240000));
        ASSERT_EQ(child->exitCode(), 0) << child->readAll().toStdString();
    }

    const QStringList shots = QDir(out).entryList({"*.png"}, QDir::Files);
    // 18 states in four looks each: 72 PNG files must exist.
    for (const char* state :
         {"detail", "detail-narrow", "detail-revealed", "detail-delete-dialog", "detail-load-error",
          "editor-new", "editor-title-required", "editor-edit", "editor-edit-narrow",
          "editor-removing-code", "editor-draft-restored", "generator-sheet", "add-code-sheet",
          "add-code-sheet-no-match", "detail-delete-dialog-narrow", "generator-sheet-narrow",
          "editor-unsaved-dialog-narrow", "add-code-sheet-narrow"}) {
        for (const Look& look : kLooks) {
            EXPECT_TRUE(shots.contains(QStringLiteral("%1-%2.png").arg(state, look.name)))
                << state << " " << look.name;
        }
    }
    // Drawn on the themed background: the gradient's first stop in the top-left corner.
    const QImage light(out + "/detail-light-en.png");
    const QImage dark(out + "/detail-dark-en.png");
    ASSERT_FALSE(light.isNull());
    ASSERT_FALSE(dark.isNull());
    // Each of red, green and blue may differ from the expected color by at most 4.
    auto near = [](QColor got, const char* hex) {
        const QColor want(hex);
        return std::abs(got.red() - want.red()) <= 4 && std::abs(got.green() - want.green()) <= 4 &&
               std::abs(got.blue() - want.blue()) <= 4;
    };
    EXPECT_TRUE(near(light.pixelColor(1, 1), "#f4e9dd"))
        << light.pixelColor(1, 1).name().toStdString();
    EXPECT_TRUE(near(dark.pixelColor(light.width() / 2, 1), "#17141f"))
        << dark.pixelColor(1, 1).name().toStdString();
}

}  // namespace
}  // namespace tessarn::app
