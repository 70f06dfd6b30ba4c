// A piece of QML with the application's types, shown in a window of its own (for tests of what
// a component shows and tells screen readers).
#pragma once

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTest>
#include <QUrl>

#include "src/app_runtime.h"
#include "test_services.h"
#include "test_support.h"

namespace tessarn::app::testing {

class QmlWindow : public WithGuiApp {
public:
    QmlWindow(const QmlWindow&) = delete;
    QmlWindow& operator=(const QmlWindow&) = delete;
    QmlWindow() = default;
    ~QmlWindow() { delete root; }

    // Builds `qml` and shows it at `size`: "" when it shows, else why not.
    QString show(const QByteArray& qml, QSize size) {
        prepareUi(nullptr);
        services.provideTo(engine);
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/qml_window_test.qml")));
        root = qobject_cast<QQuickItem*>(component.create());
        if (root == nullptr) return component.errorString();
        root->setParentItem(window.contentItem());
        window.resize(size);
        window.show();
        return QTest::qWaitForWindowExposed(&window) ? QString()
                                                     : QStringLiteral("the window never showed");
    }

    // The QML's singletons (navigation, toast) are these services'.
    TestServices services;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* root = nullptr;
};

}  // namespace tessarn::app::testing
