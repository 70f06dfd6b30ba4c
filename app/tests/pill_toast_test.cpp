// The pill toast: one at a time, 3.5 s from the latest call, never in the way of a click.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "src/app_runtime.h"
#include "src/pill_toast.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

TEST(PillToast, ShowsForThreeAndAHalfSeconds) {
    EXPECT_EQ(PillToast::instance()->durationMs(), 3500);
}

TEST(PillToast, ANewToastReplacesTheOldAndRestartsTheTime) {
    using std::chrono::milliseconds;
    ensureGuiApp();
    auto clock = std::make_shared<ManualClock>();
    PillToast toast(kPillToastDurationMs, clock);
    toast.show("first");
    EXPECT_TRUE(toast.shown());
    const int firstSerial = toast.serial();
    clock->advance(milliseconds(2000));
    toast.show("second");
    EXPECT_EQ(toast.message(), "second");
    EXPECT_GT(toast.serial(), firstSerial);
    clock->advance(milliseconds(2000));  // past the first toast's end: the second stays
    EXPECT_TRUE(toast.shown());
    EXPECT_EQ(toast.message(), "second");
    clock->advance(milliseconds(1499));
    EXPECT_TRUE(toast.shown());
    clock->advance(milliseconds(1));
    EXPECT_FALSE(toast.shown());
    EXPECT_EQ(clock->pendingTimers(), 0);
}

class PillToastView : public ::testing::Test, public WithGuiApp {
protected:
    void SetUp() override {
        ensureGuiApp();
        prepareUi(nullptr);
        engine.addImportPath("qrc:/qt/qml");
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Tessarn
            Item {
                width: 400; height: 300
                property int clicks: 0
                MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
                PillToastView { anchors.fill: parent }
            }
        )",
                          QUrl("qrc:/toast_test.qml"));
        root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        root->setParentItem(window.contentItem());
        window.resize(400, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { delete root; }

    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* root = nullptr;
};

TEST_F(PillToastView, NeverTakesAClickAndCutsLongTexts) {
    PillToast::instance()->show(QString(400, u'W'));
    spin(200);
    auto* pill = root->findChild<QQuickItem*>("pillToast");
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pill->isVisible());
    auto* text = root->findChild<QQuickItem*>("pillToastText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("truncated").toBool());
    EXPECT_EQ(text->property("lineCount").toInt(), 1);
    EXPECT_LE(pill->mapRectToScene(pill->childrenRect()).width(), 400.0);

    // A click on the pill reaches the control beneath it.
    const QPointF centre = pill->mapToScene(QPointF(pill->width() / 2, pill->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    spin(50);
    EXPECT_EQ(root->property("clicks").toInt(), 1);
}

TEST_F(PillToastView, IsAnnouncedToScreenReaders) {
    PillToast::instance()->show(QStringLiteral("Offline changes synced"));
    spin(200);
    auto* pill = root->findChild<QQuickItem*>("pillToast");
    ASSERT_NE(pill, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pill);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Offline changes synced"));
}

}  // namespace
