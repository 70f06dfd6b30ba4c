// The titles of the settings and duplicates screens and their sections reach screen readers as
// headings (a Label would stay static text whatever role it is given).
#include <gtest/gtest.h>

#include <QAccessible>

#include "qml_window.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

class ScreenTitles : public ::testing::Test, public QmlWindow {
protected:
    void SetUp() override {
        ASSERT_EQ(show(R"(
            import QtQuick
            import QtQuick.Layouts
            import Tessarn
            ColumnLayout {
                width: 400
                ScreenHeader { Layout.fillWidth: true; flush: true; title: "Duplicates" }
                SettingsSectionTitle { objectName: "section"; text: "Choose what to keep" }
            }
        )",
                       {400, 200}),
                  QString());
    }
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
