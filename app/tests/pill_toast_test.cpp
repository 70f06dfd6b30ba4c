// The pill toast: one at a time, 3.5 s from the latest call, never in the way of a click.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "controls/icons.h"
#include "qml_window.h"
#include "src/app_runtime.h"
#include "test_support.h"
#include "ui_core/pill_toast.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

TEST(PillToast, ShowsForThreeAndAHalfSeconds) {
    ensureGuiApp();
    // The shared toast service uses the 3.5 s duration.
    EXPECT_EQ(TestServices().toasts().durationMs(), 3500);
}

TEST(PillToast, ANewToastReplacesTheOldAndRestartsTheTime) {
    using std::chrono::milliseconds;
    ensureGuiApp();
    // ManualClock moves time only when advanced, so the test never waits in real time.
    auto clock = std::make_shared<ManualClock>();
    PillToast toast(kPillToastDurationMs, clock);
    toast.show("first");
    EXPECT_TRUE(toast.shown());
    const int firstSerial = toast.serial();
    clock->advance(milliseconds(2000));
    toast.show("second");
    EXPECT_EQ(toast.message(), "second");
    // Each show raises the serial, so a replaced toast is distinguishable from the one before it.
    EXPECT_GT(toast.serial(), firstSerial);
    // At 4000 ms the first toast would have ended (it was due at 3500), but the second, shown at
    // 2000, lasts until 5500.
    clock->advance(milliseconds(2000));  // past the first toast's end: the second stays
    EXPECT_TRUE(toast.shown());
    EXPECT_EQ(toast.message(), "second");
    // 2000 + 2000 + 1499 = 5499 ms, one millisecond before the second toast's end; the next
    // millisecond hides it.
    clock->advance(milliseconds(1499));
    EXPECT_TRUE(toast.shown());
    clock->advance(milliseconds(1));
    EXPECT_FALSE(toast.shown());
    // No timers remain, so replacing the first toast also dropped its timer.
    EXPECT_EQ(clock->pendingTimers(), 0);
}

class PillToastView : public ::testing::Test, public QmlWindow {
protected:
    void SetUp() override {
        // The MouseArea beneath the toast counts clicks, so the test can see whether a click
        // passed through the pill. show returns an empty string on success.
        ASSERT_EQ(show(R"(
            import QtQuick
            import Tessarn
            Item {
                width: 400; height: 300
                property int clicks: 0
                MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
                PillToastView { anchors.fill: parent }
            }
        )",
                       {400, 300}),
                  QString());
    }
};

TEST_F(PillToastView, NeverTakesAClickAndCutsLongTexts) {
    // 400 'W's cannot fit in a 400 px window, so the text must be cut to one elided line.
    services.toasts().show(QString(400, u'W'));
    spin(200);
    auto* pill = root->findChild<QQuickItem*>("pillToast");
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pill->isVisible());
    auto* text = root->findChild<QQuickItem*>("pillToastText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("truncated").toBool());
    EXPECT_EQ(text->property("lineCount").toInt(), 1);
    // Clear of the window's edges.
    const QRectF box = pill->mapRectToScene(QRectF(0, 0, pill->width(), pill->height()));
    // The pill keeps at least 16 px from each side of the window.
    EXPECT_GE(box.left(), 16.0);
    EXPECT_LE(box.right(), 400.0 - 16.0);

    // A click on the pill reaches the control beneath it.
    const QPointF centre = pill->mapToScene(QPointF(pill->width() / 2, pill->height() / 2));
    // The click lands on the pill's centre, yet it must reach the MouseArea beneath.
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    spin(50);
    EXPECT_EQ(root->property("clicks").toInt(), 1);
}

TEST_F(PillToastView, IsAnnouncedToScreenReaders) {
    services.toasts().show(QStringLiteral("Offline changes synced"));
    spin(200);
    auto* pill = root->findChild<QQuickItem*>("pillToast");
    ASSERT_NE(pill, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pill);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Offline changes synced"));
    // A plain confirmation gets no description; only failures and notices are labelled.
    EXPECT_EQ(accessible->text(QAccessible::Description), QString());
}

TEST_F(PillToastView, AFailureWrapsAndIsAnnouncedAsAnError) {
    // A failure says what to do too: it wraps (up to three lines) instead of losing its end.
    services.toasts().showFailure(QStringLiteral(
        "This vault file cannot be read: it is damaged, incomplete or not a supported KeePass "
        "file. Try a backup copy."));
    spin(200);
    EXPECT_TRUE(services.toasts().failure());
    auto* pill = root->findChild<QQuickItem*>("pillToast");
    ASSERT_NE(pill, nullptr);
    auto* text = root->findChild<QQuickItem*>("pillToastText");
    ASSERT_NE(text, nullptr);
    // A failure wraps onto two or three lines instead of being cut to one.
    EXPECT_GT(text->property("lineCount").toInt(), 1);
    EXPECT_LE(text->property("lineCount").toInt(), 3);
    const QRectF box = pill->mapRectToScene(QRectF(0, 0, pill->width(), pill->height()));
    EXPECT_GE(box.left(), 16.0);
    EXPECT_LE(box.right(), 400.0 - 16.0);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pill);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Description), QStringLiteral("Error"));
    // The next confirmation shows the tick again.
    services.toasts().show(QStringLiteral("Copied"));
    // show without a kind is not a failure, so the failure flag clears.
    EXPECT_FALSE(services.toasts().failure());
}

// Each kind of toast carries its own mark: a tick for what was done, the error mark for every
// failure, an info mark for what is neither; screen readers hear the kind.
TEST_F(PillToastView, EachKindShowsItsMark) {
    struct Row {
        ToastKind kind;
        int glyph;
        QString description;
    };
    const Row rows[] = {
        {ToastKind::success, Icons::CheckCircle, QString()},
        {ToastKind::failure, Icons::Error, QStringLiteral("Error")},
        {ToastKind::notice, Icons::Info, QStringLiteral("Notice")},
    };
    for (const Row& row : rows) {
        // The kind is traced as its number.
        SCOPED_TRACE(static_cast<int>(row.kind));
        services.toasts().show(QStringLiteral("Something happened"), row.kind);
        spin(50);
        auto* mark = root->findChild<QQuickItem*>("pillToastMark");
        ASSERT_NE(mark, nullptr);
        // The mark is a single icon-font glyph, compared as one character.
        EXPECT_EQ(mark->property("text").toString(), QString(QChar(row.glyph)));
        auto* pill = root->findChild<QQuickItem*>("pillToast");
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pill);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Description), row.description);
    }
}

}  // namespace
