// The one transient message: a pill near the bottom of the window for 3.5 s. A new toast replaces
// the one shown. The pill itself is drawn by PillToastView.qml in the window overlay. One per
// AppServices, which QML reaches as the singleton of the engine's services.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>

#include "services/clock.h"

class QQmlEngine;
class QJSEngine;

namespace tessarn::app {

inline constexpr int kPillToastDurationMs = 3500;

// What a toast reports, and so its mark: a tick for what was done, an error mark for what
// failed, an info mark for what is neither (an action cancelled, a sync put off).
enum class ToastKind { success, failure, notice };

class PillToast final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool shown READ shown NOTIFY currentChanged)
    Q_PROPERTY(QString message READ message NOTIFY currentChanged)
    // Grows with every toast, so the view restarts its entrance even for the same text.
    Q_PROPERTY(int serial READ serial NOTIFY currentChanged)
    // The toast reports a failure: it shows an error mark instead of the tick.
    Q_PROPERTY(bool failure READ failure NOTIFY currentChanged)
    // Neither a success nor a failure: an info mark.
    Q_PROPERTY(bool notice READ notice NOTIFY currentChanged)
public:
    // No default constructor: QML must take the services' one through create(). The clock
    // times the toast (tests move a manual one).
    explicit PillToast(int durationMs, QObject* parent = nullptr);
    PillToast(int durationMs, std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    // The toast of the engine's services.
    static PillToast* create(QQmlEngine* engine, QJSEngine*);

    // Shows `message` (from C++ or QML); replaces any toast on screen and restarts the time.
    Q_INVOKABLE void show(const QString& message);
    // The same for a failure (an error mark instead of the tick).
    Q_INVOKABLE void showFailure(const QString& message);
    // The same for a notice (an info mark).
    Q_INVOKABLE void showNotice(const QString& message);
    void show(const QString& message, ToastKind kind);

    bool shown() const { return m_shown; }
    QString message() const { return m_message; }
    int serial() const { return m_serial; }
    bool failure() const { return m_kind == ToastKind::failure; }
    bool notice() const { return m_kind == ToastKind::notice; }
    ToastKind kind() const { return m_kind; }
    int durationMs() const { return m_durationMs; }

signals:
    void currentChanged();

private:
    int m_durationMs;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<TimerHandle> m_hide;
    bool m_shown = false;
    QString m_message;
    int m_serial = 0;
    ToastKind m_kind = ToastKind::success;
};

}  // namespace tessarn::app
