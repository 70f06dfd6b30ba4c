/*
 * Keeps the text of one-line fields with a hiding echo mode away from assistive technology. A
 * factory gives every QQuickTextInput a SecretFieldAccessible, whose value, ranged text and
 * character count come from displayText, the text as drawn. Edits, selection and cursor changes go
 * to the item's properties. An update handler rewrites text-change events of fields whose echo
 * mode is not Normal into masks of the same length and drops their value events; other events pass
 * to the handler that was there before. installSecretFieldAccessibility() is called again once Qt
 * Quick has installed its own factory, so that this factory is asked first.
 */
#include "secret_field_accessible.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace tessarn::app {

namespace {

// The echo modes of QQuickTextInput: Normal, NoEcho, Password, PasswordEchoOnEdit.
constexpr int kNormalEcho = 0;

// inherits() walks the meta-object chain by class name, so subclasses of the text input count too.
bool isTextInput(const QObject* object) { return object && object->inherits("QQuickTextInput"); }

// The field's Accessible attached object (its name and description as the QML sets them).
const QObject* accessibleAttached(const QObject* field) {
    // The attached object is found among the field's children by its exact class name. A field
    // with no Accessible attached yields nullptr, and so an empty name and description.
    for (const QObject* child : field->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    }
    return nullptr;
}

QString attachedText(const QObject* field, const char* name) {
    const QObject* attached = accessibleAttached(field);
    return attached ? attached->property(name).toString() : QString();
}

// Any echo mode other than Normal counts as hiding, PasswordEchoOnEdit included.
bool hidesText(const QObject* field) { return field->property("echoMode").toInt() != kNormalEcho; }

// This holds the handler that was installed before ours, or nullptr. g_handlerInstalled keeps a
// second install from overwriting it.
QAccessible::UpdateHandler g_nextHandler = nullptr;
bool g_handlerInstalled = false;
void maskingUpdateHandler(QAccessibleEvent* event);

// On to the handler that was there before, or, with none, to the platform's bridge: Qt sends
// an event there when no handler is installed.
void forward(QAccessibleEvent* event) {
    if (g_nextHandler) {
        g_nextHandler(event);
        return;
    }
    // Updates are dispatched to the installed handler, so ours is taken out for this one call and
    // put back afterwards; left in place, the event would loop straight back here.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(maskingUpdateHandler);
}

// Every one-line text field: whether it hides its text is known only later (the factory runs
// while QML still builds the field, before its echo mode is bound), and may change (the
// editor's eye button). The interface follows the echo mode at every read.
QAccessibleInterface* secretFieldFactory(const QString&, QObject* object) {
    // Returning nullptr lets the next factory handle every other object.
    if (!isTextInput(object)) return nullptr;
    return new SecretFieldAccessible(static_cast<QQuickItem*>(object));
}

// Only the length survives: a 5-character insertion becomes 5 mask characters.
QString masked(qsizetype length) { return QString(length, QChar(0x2022)); }

// Text events of a field whose echo hides its text carry the mask, never the text.
void maskingUpdateHandler(QAccessibleEvent* event) {
    QObject* object = event->object();
    // The echo mode is read when the event arrives, so a field switched back to Normal sends its
    // real text again.
    if (object && isSecretField(object)) {
        switch (event->type()) {
            case QAccessible::TextUpdated: {
                auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
                // The rewritten event keeps the position and cursor, with the removed and inserted
                // text replaced by masks of equal length; replacing 3 characters with 2 sends a
                // 3-character and a 2-character mask.
                QAccessibleTextUpdateEvent safe(object, update->changePosition(),
                                                masked(update->textRemoved().size()),
                                                masked(update->textInserted().size()));
                safe.setCursorPosition(update->cursorPosition());
                forward(&safe);
                return;
            }
            case QAccessible::TextInserted: {
                auto* insert = static_cast<QAccessibleTextInsertEvent*>(event);
                QAccessibleTextInsertEvent safe(object, insert->changePosition(),
                                                masked(insert->textInserted().size()));
                safe.setCursorPosition(insert->cursorPosition());
                forward(&safe);
                return;
            }
            case QAccessible::TextRemoved: {
                auto* remove = static_cast<QAccessibleTextRemoveEvent*>(event);
                QAccessibleTextRemoveEvent safe(object, remove->changePosition(),
                                                masked(remove->textRemoved().size()));
                safe.setCursorPosition(remove->cursorPosition());
                forward(&safe);
                return;
            }
            case QAccessible::ValueChanged: return;  // a value event would carry the text
            default: break;
        }
    }
    // Non-text events, and every event of a field that shows its text, pass on unchanged.
    forward(event);
}

}  // namespace

bool isSecretField(const QObject* object) { return isTextInput(object) && hidesText(object); }

QString maskedText(const QObject* field) {
    // displayText is what the field draws: the password characters while the echo hides it.
    return field->property("displayText").toString();
}

SecretFieldAccessible::SecretFieldAccessible(QQuickItem* field) : QAccessibleObject(field) {}

QQuickItem* SecretFieldAccessible::item() const { return static_cast<QQuickItem*>(object()); }

bool SecretFieldAccessible::isValid() const { return QAccessibleObject::isValid() && item(); }

QWindow* SecretFieldAccessible::window() const { return item() ? item()->window() : nullptr; }

// Requiring indexOfChild keeps the parent and child lists consistent, because an ancestor that
// does not list this field is skipped. When none qualifies, the window's interface becomes the
// parent.
QAccessibleInterface* SecretFieldAccessible::parent() const {
    // The nearest accessible ancestor that lists this field among its children.
    for (QQuickItem* up = item() ? item()->parentItem() : nullptr; up; up = up->parentItem()) {
        QAccessibleInterface* candidate = QAccessible::queryAccessibleInterface(up);
        if (candidate && candidate->indexOfChild(this) >= 0) return candidate;
    }
    return item() && item()->window() ? QAccessible::queryAccessibleInterface(item()->window())
                                      : nullptr;
}

QString SecretFieldAccessible::text(QAccessible::Text t) const {
    if (!item()) return {};
    switch (t) {
        case QAccessible::Name: {
            // Name is the Accessible name set in QML, with the placeholder text used when that is
            // empty.
            QString name = attachedText(item(), "name");
            if (name.isEmpty()) name = item()->property("placeholderText").toString();
            return name;
        }
        case QAccessible::Description: return attachedText(item(), "description");
        // Value is the drawn text, never the text property.
        case QAccessible::Value: return maskedText(item());
        default: return {};
    }
}

QRect SecretFieldAccessible::rect() const {
    QQuickItem* field = item();
    if (!field || !field->window()) return {};
    // The item's own rectangle in scene coordinates is moved to screen coordinates through the
    // window.
    const QRectF scene = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
    const QPoint topLeft = field->window()->mapToGlobal(scene.topLeft().toPoint());
    return QRect(topLeft, scene.size().toSize());
}

QAccessible::State SecretFieldAccessible::state() const {
    QAccessible::State s;
    QQuickItem* field = item();
    if (!field) {
        s.invalid = true;
        return s;
    }
    s.editable = true;
    s.focusable = true;
    s.selectableText = true;
    // passwordEdit follows the echo mode at every read, so it tracks the eye button.
    s.passwordEdit = hidesText(field);
    s.focused = field->hasActiveFocus();
    s.disabled = !field->isEnabled();
    s.readOnly = field->property("readOnly").toBool();
    // A field counts as invisible when it or its window is hidden. A visible field outside the
    // window is offscreen instead: at scene y -200 with height 40, it misses the 0..600 view of a
    // 600-high window.
    bool shown = field->isVisible() && field->window() && field->window()->isVisible();
    if (shown) {
        const QRectF scene = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        const QRectF view(QPointF(0, 0), field->window()->size());
        if (!view.intersects(scene)) s.offscreen = true;
    } else {
        s.invisible = true;
    }
    return s;
}

void* SecretFieldAccessible::interface_cast(QAccessible::InterfaceType type) {
    // Both text interfaces come from this object, so assistive tools reach the masked text methods
    // below.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleObject::interface_cast(type);
}

QString SecretFieldAccessible::plainText() const {
    // The real text, read by the editing methods below to build the new value.
    return item() ? item()->property("text").toString() : QString();
}

void SecretFieldAccessible::setPlainText(const QString& text) {
    if (item()) item()->setProperty("text", text);
}

void SecretFieldAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = 0;
    // Only index 0 exists; any other index, or a destroyed field, reports the empty range 0..0.
    if (selectionIndex != 0 || !item()) return;
    *startOffset = item()->property("selectionStart").toInt();
    *endOffset = item()->property("selectionEnd").toInt();
}

int SecretFieldAccessible::selectionCount() const {
    if (!item()) return 0;
    // There is one selection when start and end differ, and none for a bare cursor.
    return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt()
               ? 1
               : 0;
}

void SecretFieldAccessible::addSelection(int startOffset, int endOffset) {
    setSelection(0, startOffset, endOffset);
}

void SecretFieldAccessible::removeSelection(int) {
    if (item()) QMetaObject::invokeMethod(item(), "deselect");
}

void SecretFieldAccessible::setSelection(int, int startOffset, int endOffset) {
    if (item())
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

int SecretFieldAccessible::cursorPosition() const {
    return item() ? item()->property("cursorPosition").toInt() : 0;
}

void SecretFieldAccessible::setCursorPosition(int position) {
    if (item()) item()->setProperty("cursorPosition", position);
}

QString SecretFieldAccessible::text(int startOffset, int endOffset) const {
    const QString shown = item() ? maskedText(item()) : QString();
    if (startOffset < 0) startOffset = 0;
    // Offsets are clamped to the masked text: a negative start becomes 0, and a negative or
    // too-large end becomes the length. For example, (2, 99) on a 5-character field returns
    // characters 2 to 4.
    if (endOffset < 0 || endOffset > shown.size()) endOffset = static_cast<int>(shown.size());
    if (startOffset >= endOffset) return {};
    return shown.mid(startOffset, endOffset - startOffset);
}

int SecretFieldAccessible::characterCount() const {
    return item() ? static_cast<int>(maskedText(item()).size()) : 0;
}

QRect SecretFieldAccessible::characterRect(int offset) const {
    QQuickItem* field = item();
    if (!field || !field->window()) return {};
    QRectF r;
    // The character's rectangle comes from the item's invokable positionToRectangle in item
    // coordinates, then is mapped to the screen as in rect().
    QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, r),
                              Q_ARG(int, offset));
    const QRectF scene = field->mapRectToScene(r);
    return QRect(field->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
}

int SecretFieldAccessible::offsetAtPoint(const QPoint& point) const {
    QQuickItem* field = item();
    // -1 means there is no field or window, and it is also what is returned if positionAt cannot
    // be invoked.
    if (!field || !field->window()) return -1;
    const QPointF local = field->mapFromScene(field->window()->mapFromGlobal(point));
    int position = -1;
    QMetaObject::invokeMethod(field, "positionAt", Q_RETURN_ARG(int, position),
                              Q_ARG(qreal, local.x()), Q_ARG(qreal, local.y()), Q_ARG(int, 0));
    return position;
}

void SecretFieldAccessible::scrollToSubstring(int, int) {}

QString SecretFieldAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = offset;
    *endOffset = offset;
    return {};
}

void SecretFieldAccessible::deleteText(int startOffset, int endOffset) {
    QString text = plainText();
    // Out-of-range or empty ranges change nothing. Otherwise the edit is applied to the real text,
    // which is written back whole; deleting (1, 3) from "abcd" leaves "ad".
    if (startOffset < 0 || endOffset > text.size() || startOffset >= endOffset) return;
    text.remove(startOffset, endOffset - startOffset);
    setPlainText(text);
}

void SecretFieldAccessible::insertText(int offset, const QString& inserted) {
    QString text = plainText();
    // An offset equal to the length appends.
    if (offset < 0 || offset > text.size()) return;
    text.insert(offset, inserted);
    setPlainText(text);
}

void SecretFieldAccessible::replaceText(int startOffset, int endOffset,
                                        const QString& replacement) {
    QString text = plainText();
    // Unlike deleteText, this accepts an empty range, which acts as an insertion at startOffset.
    if (startOffset < 0 || endOffset > text.size() || startOffset > endOffset) return;
    text.replace(startOffset, endOffset - startOffset, replacement);
    setPlainText(text);
}

void installSecretFieldAccessibility() {
    // Asked last-installed first: reinstalled so that it comes before Qt Quick's own factory,
    // which Qt Quick installs when it is first imported.
    QAccessible::removeFactory(secretFieldFactory);
    QAccessible::installFactory(secretFieldFactory);
    // The update handler goes in only once. A second install would record our own handler as the
    // previous one, and forward() would then call itself.
    if (!g_handlerInstalled) {
        g_handlerInstalled = true;
        g_nextHandler = QAccessible::installUpdateHandler(maskingUpdateHandler);
    }
}

}  // namespace tessarn::app
