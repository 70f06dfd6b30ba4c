// The list screen as QML lays it out (offscreen): keyboard order and keys, presses that move the
// idle deadline, what the list does when a screen it pushed is popped, locking when the window is
// minimised, and the copy sheet closing on a lock.
// They run in a child of this binary: the Material style is chosen once per process, and the
// static application object of the test binary cannot be torn down after Qt Quick has run.
#include <QFileInfo>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "binary_messenger.h"
#include "l10n/app_localizations.h"
#include "list_test_support.h"
#include "platform/method_channel.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app::listtest {
namespace {

class ListScreenQmlChild : public ListScreenFixture {
protected:
    void SetUp() override {
        ListScreenFixture::SetUp();
        QQuickStyle::setStyle(QStringLiteral("Material"));
        AppLocalizations::setCurrent(AppLocalizationsEn());
        m_view = std::make_unique<QQuickView>();
        m_view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_services->provideTo(*m_view->engine());
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(480, 720);
        m_view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tessarn/TessarnApp.qml")));
        ASSERT_EQ(m_view->status(), QQuickView::Ready);
        m_view->show();
        m_view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void TearDown() override {
        m_view.reset();
        ListScreenFixture::TearDown();
    }

    QQuickItem* find(const char* name) {
        return m_view->rootObject()->findChild<QQuickItem*>(QLatin1String(name));
    }
    QObject* controllerObject() {
        QQuickItem* screen = find("listScreen");
        return screen ? screen->findChild<QObject*>(QStringLiteral("listController")) : nullptr;
    }
    ListScreenController* listController() {
        return qobject_cast<ListScreenController*>(controllerObject());
    }

    void showList() {
        m_services->navigation().notifyUnlocked(false);
        ASSERT_TRUE(waitUntil([&] {
            auto* c = listController();
            return c && !c->loading() && find("entryList") &&
                   find("entryList")->property("count").toInt() > 0;
        }));
        spin(400);  // the replace transition
    }

    QString focused() const {
        QQuickItem* item = m_view->activeFocusItem();
        // A text field's inner editor has focus inside the field.
        while (item && item->objectName().isEmpty()) item = item->parentItem();
        return item ? item->objectName() : QStringLiteral("<none>");
    }

    void press(QQuickItem* item, QPointF at = {}) {
        const QPointF local = at.isNull() ? QPointF(item->width() / 2, item->height() / 2) : at;
        QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, item->mapToScene(local).toPoint());
        spin(50);
    }

    std::unique_ptr<QQuickView> m_view;
};

TEST_F(ListScreenQmlChild, DISABLED_TabFollowsReadingOrderAndKeysAct) {
    openWith({"Bank", "Mail"});
    showList();
    EXPECT_EQ(focused(), "searchField");
    QStringList order;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(m_view.get(), Qt::Key_Tab);
        spin(20);
        order << focused();
    }
    EXPECT_EQ(order, (QStringList{"entryList", "newEntryButton", "refreshButton", "settingsButton",
                                  "lockButton", "searchField"}));

    // Arrow down from the search field to the rows, then C opens the copy sheet of the
    // selected row and Esc closes it again.
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    spin(20);
    EXPECT_EQ(focused(), "entryList");
    QObject* sheet = find("listScreen")->findChild<QObject*>(QStringLiteral("copySheet"));
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(m_view.get(), Qt::Key_C);
    ASSERT_TRUE(waitUntil([&] { return sheet->property("opened").toBool(); }));
    EXPECT_EQ(sheet->property("entryTitle").toString(), "Bank");
    EXPECT_EQ(focused(), "copyUsername");
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !sheet->property("visible").toBool(); }));
}

TEST_F(ListScreenQmlChild, DISABLED_OnlyPressesInTheBodyMoveTheDeadline) {
    openWith({"Bank", "Mail"});
    showList();
    auto* c = m_view->rootObject()->findChild<AutoLock*>(QStringLiteral("autoLock"));
    ASSERT_NE(c, nullptr);
    QDateTime deadline = c->idleDeadline();
    QTest::qWait(30);
    press(find("titleArea"));
    press(find("autoLockLabel"));
    EXPECT_EQ(c->idleDeadline(), deadline) << "bars moved the deadline";
    QTest::keyClick(m_view.get(), Qt::Key_A);  // typing in the search field
    spin(50);
    EXPECT_EQ(c->idleDeadline(), deadline) << "keyboard input moved the deadline";

    press(find("searchField"));
    EXPECT_GT(c->idleDeadline(), deadline);
    deadline = c->idleDeadline();
    QTest::qWait(30);
    QQuickItem* list = find("entryList");
    press(list, QPointF(list->width() / 2, list->height() - 10));  // below the rows
    EXPECT_GT(c->idleDeadline(), deadline);
}

// Back from an entry's detail the list hands the vault to AutoFill (the entry may have changed
// there); back from a screen that changed nothing it only reloads.
TEST_F(ListScreenQmlChild, DISABLED_PoppedScreensSyncAutofillByWhatTheyReport) {
    static shell::EngineMessenger messenger;
    static int syncs = 0;
    messenger.setPlatformHandler(
        shell::channels::kAutofill, [](const shell::MethodCall& call, auto reply) {
            if (call.method == "syncVault") ++syncs;
            reply(shell::MethodResponse::success(call.method == "isEnabled" ? QVariant(true)
                                                                            : QVariant()));
        });
    setPlatformMessenger(&messenger);
    openWith({"Bank", "Mail"});
    showList();
    const int before = syncs;

    auto popped = [&](const char* screen) {
        return waitUntil([&] { return find(screen) == nullptr; });
    };
    QMetaObject::invokeMethod(find("listScreen"), "openSettings");
    ASSERT_TRUE(waitUntil([&] { return find("settingsScreen") != nullptr; }));
    spin(400);  // the push transition
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    ASSERT_TRUE(popped("settingsScreen"));

    QMetaObject::invokeMethod(find("listScreen"), "openDetail",
                              Q_ARG(QVariant, listController()->model()->entries().front().id));
    ASSERT_TRUE(waitUntil([&] { return find("detailScreen") != nullptr; }));
    spin(400);
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    ASSERT_TRUE(popped("detailScreen"));
    ASSERT_TRUE(waitUntil([&] { return syncs > before; }));
    spin(200);
    EXPECT_EQ(syncs, before + 1) << "only the detail's return syncs";
    setPlatformMessenger(nullptr);
}

// Minimising the window locks at once and closes the open sheet; the unlock screen replaces the
// list.
TEST_F(ListScreenQmlChild, DISABLED_MinimisingLocksAndClosesTheSheet) {
    openWith({"Bank", "Mail"});
    showList();
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    // The unlock screen replaces the list, and the sheet goes with it.
    QPointer<QObject> sheet = find("listScreen")->findChild<QObject*>(QStringLiteral("copySheet"));
    ASSERT_NE(sheet, nullptr);
    QMetaObject::invokeMethod(sheet, "open");
    ASSERT_TRUE(waitUntil([&] { return sheet->property("opened").toBool(); }));

    m_view->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
    EXPECT_FALSE(await(bridge::state()).unlocked);
    EXPECT_FALSE(find("listBody") && find("listBody")->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->property("visible").toBool(); }));
}

// Last of the child's tests: leaves with the verdict before the static application object
// would be torn down.
TEST(ListScreenQmlChildExit, DISABLED_Leave) {
    std::fflush(stdout);
    std::_Exit(::testing::UnitTest::GetInstance()->failed_test_count() == 0 ? 0 : 1);
}

TEST(ListScreenQml, KeyboardPressesAndMinimisingInTheRealLayout) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=ListScreenQmlChild.*:ListScreenQmlChildExit.*"});
    ASSERT_TRUE(child.waitForFinished(180000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("[       OK ]")), 4) << output.toStdString();
}

}  // namespace
}  // namespace tessarn::app::listtest
