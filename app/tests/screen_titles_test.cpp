// The titles of the settings and duplicates screens and their sections reach screen readers as
// headings (a Label would stay static text whatever role it is given).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "src/app_runtime.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

class ScreenTitles : public ::testing::Test, public WithGuiApp {
protected:
    void SetUp() override {
        prepareUi(nullptr);
        engine.addImportPath("qrc:/qt/qml");
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Layouts
            import Tessarn
            ColumnLayout {
                width: 400
                SettingsScreenBar { Layout.fillWidth: true; title: "Duplicates" }
                SettingsSectionTitle { objectName: "section"; text: "Choose what to keep" }
            }
        )",
                          QUrl("qrc:/screen_titles_test.qml"));
        root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        root->setParentItem(window.contentItem());
        window.resize(400, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { delete root; }

    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* root = nullptr;
};

TEST_F(ScreenTitles, AreHeadingsNamedByTheirText) {
    const struct {
        const char* objectName;
        const char* text;
    } cases[] = {{"screenTitle", "Duplicates"}, {"section", "Choose what to keep"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectName);
        auto* item = root->findChild<QQuickItem*>(c.objectName);
        ASSERT_NE(item, nullptr);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Heading);
        EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(c.text));
    }
}

}  // namespace
