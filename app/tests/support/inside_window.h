#pragma once
// What of a dialog, a sheet or a screen lies outside its window: buttons anywhere out of it,
// texts running past its sides. A narrow window (420 pixels) is where that happens first.
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QStringList>

namespace tessarn::app::testing {

namespace detail {

inline bool insideFlickable(const QQuickItem* item, const QQuickItem* top) {
    for (const QQuickItem* p = item->parentItem(); p && p != top; p = p->parentItem()) {
        if (p->inherits("QQuickFlickable")) return true;
    }
    return false;
}

inline QString describe(const QQuickItem* item, const QRectF& r) {
    QString name = item->objectName();
    if (name.isEmpty()) name = item->property("text").toString().left(40);
    if (name.isEmpty()) name = QString::fromLatin1(item->metaObject()->className());
    return QStringLiteral("%1 at [%2, %3 %4x%5]")
        .arg(name)
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

inline void collectOutside(const QQuickItem* item, const QQuickItem* top, const QSizeF& window,
                           QStringList& out) {
    if (!item->isVisible()) return;
    const bool button = item->inherits("QQuickAbstractButton");
    const bool text = item->inherits("QQuickText") && !item->property("text").toString().isEmpty();
    if ((button || text) && item->width() > 0 && item->height() > 0) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        bool outside = r.left() < -0.5 || r.right() > window.width() + 0.5;
        // Buttons in a list or a scrolled form may sit below the fold; elsewhere they must show.
        if (button && !insideFlickable(item, top)) {
            outside = outside || r.top() < -0.5 || r.bottom() > window.height() + 0.5;
        }
        if (outside) out << describe(item, r);
    }
    for (const QQuickItem* child : item->childItems()) collectOutside(child, top, window, out);
}

}  // namespace detail

// `what` is a popup (Dialog, Drawer) or an item; the names of what lies outside `window`.
inline QStringList outsideWindow(QObject* what, const QQuickWindow& window) {
    QQuickItem* top = qobject_cast<QQuickItem*>(what);
    if (!top && what) {
        // A popup's header, content and footer all sit in its popup item.
        auto* content = what->property("contentItem").value<QQuickItem*>();
        top = content ? content->parentItem() : nullptr;
    }
    if (!top) return {QStringLiteral("<nothing shown>")};
    QStringList out;
    detail::collectOutside(top, top, window.size(), out);
    return out;
}

}  // namespace tessarn::app::testing
