// The Cancel action of an unlock that runs: it shows once the unlock has taken more than a
// moment (a slow key derivation, a slow linked file) and asks the session to stop it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <utility>

namespace tessarn::app {

class UnlockCancel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // The Cancel button is offered.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // It was pressed; the unlock is stopping.
    Q_PROPERTY(bool requested READ requested NOTIFY changed)
public:
    // How long an unlock runs before Cancel is offered: a usual one ends before.
    static constexpr int delayMs = 1000;

    explicit UnlockCancel(QObject* parent = nullptr);

    // One unlock that can be cancelled; it ends when this goes (however the unlock ended).
    class [[nodiscard]] Run {
    public:
        Run() = default;
        Run(Run&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Run& operator=(Run&&) = delete;
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run() { finish(); }
        // The unlock has got past what Cancel can stop.
        void finish() {
            if (auto* owner = std::exchange(m_owner, nullptr).data()) owner->end();
        }

    private:
        friend class UnlockCancel;
        explicit Run(UnlockCancel* owner) : m_owner(owner) {}
        QPointer<UnlockCancel> m_owner;
    };
    // `stop` is called when the user cancels.
    Run begin(std::function<void()> stop);

    // The Cancel button (or Esc while it shows).
    Q_INVOKABLE void cancel();

    bool shown() const { return m_shown; }
    bool requested() const { return m_requested; }

signals:
    void changed();

private:
    void end();

    QTimer m_delay;
    std::function<void()> m_stop;
    bool m_shown = false;
    bool m_requested = false;
};

}  // namespace tessarn::app
