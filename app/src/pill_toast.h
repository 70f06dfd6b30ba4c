// The one transient message: a pill near the bottom of the window for 3.5 s. A new toast replaces
// the one shown. The pill itself is drawn by PillToastView.qml in the window overlay.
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
public:
    // No default constructor: QML must take the shared instance through create(). The clock
    // times the toast (tests move a manual one).
    explicit PillToast(int durationMs, QObject* parent = nullptr);
    PillToast(int durationMs, std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    static PillToast* instance();
    static PillToast* create(QQmlEngine*, QJSEngine*);

    // Shows `message` (from C++ or QML); replaces any toast on screen and restarts the time.
    Q_INVOKABLE void show(const QString& message);
    // The same for a failure (an error mark instead of the tick).
    Q_INVOKABLE void showFailure(const QString& message);

    bool shown() const { return m_shown; }
    QString message() const { return m_message; }
    int serial() const { return m_serial; }
    bool failure() const { return m_failure; }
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
    bool m_failure = false;
    void present(const QString& message, bool failure);
};

}  // namespace tessarn::app
