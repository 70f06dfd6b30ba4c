// What screen readers and every other program on the accessibility bus get of a one-line text
// field: a name, and for a password field a password text with masked content. Qt Quick 6.4 hands
// them the typed password through the field's text interface and in its text-change events, and
// names the field only by its description. Installed once, before the first window is shown.
#pragma once

#include <QAccessible>
#include <QAccessibleObject>
#include <QString>

class QObject;
class QQuickItem;

namespace tessarn::app {

// A text field whose echo mode hides its text now.
bool isSecretField(const QObject* object);

// The field's text as the screen shows it: the mask characters while the echo hides it.
QString maskedText(const QObject* field);

class SecretFieldAccessible : public QAccessibleObject,
                              public QAccessibleTextInterface,
                              public QAccessibleEditableTextInterface {
public:
    explicit SecretFieldAccessible(QQuickItem* field);

    // QAccessibleInterface
    bool isValid() const override;
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface: everything read is the masked text.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // QAccessibleEditableTextInterface: a program may type into the field, never read it.
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString& text) override;
    void replaceText(int startOffset, int endOffset, const QString& text) override;

private:
    QQuickItem* item() const;
    QString plainText() const;
    void setPlainText(const QString& text);
};

// Puts the factory and the event filter in place (once per process).
void installSecretFieldAccessibility();

}  // namespace tessarn::app
