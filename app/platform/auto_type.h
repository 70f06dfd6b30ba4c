// Typing a login into another application's window, as global Auto-Type does. On X11 the keys go
// through the XTEST extension to the window that had the focus when the browser asked; on
// Wayland, or without a display or XTEST, Auto-Type is not available.
#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <memory>

namespace tessarn::app {

class AutoTyper {
public:
    enum class Support { available, wayland, noDisplay, noXTest };
    // The window with the keyboard focus: 0 when none; `own` when it is one of this process's.
    struct Focus {
        quint64 window = 0;
        bool own = false;
        QString title;  // what the window manager shows for it
    };

    virtual ~AutoTyper() = default;
    virtual Support support() = 0;
    // `ownWindows`: this application's top-level windows (their native ids).
    virtual Focus focused(const QList<quint64>& ownWindows) = 0;
    // Brings `window` forward, waits until it has the focus (and none of `ownWindows` has it),
    // then types `text` into it: '\t' is the Tab key, every other character its own key. False,
    // having typed nothing, when the window is gone, does not get the focus or no longer has
    // `title` (another page or tab than the one the user was shown).
    virtual QFuture<bool> type(quint64 window, QString title, QString text,
                               QList<quint64> ownWindows) = 0;

    // The typer of this session (X11 when it is one); tests may put another in its place.
    static std::shared_ptr<AutoTyper> current();
    static void setCurrent(std::shared_ptr<AutoTyper> typer);
};

}  // namespace tessarn::app
