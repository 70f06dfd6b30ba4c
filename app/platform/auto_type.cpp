/*
 * Types text into another X11 window by synthesising key events through the XTest extension. A
 * typing first asks for the target to be activated. It then polls until that window holds the
 * focus, no key is down and its title still matches, and only then sends each character, borrowing
 * an unused key code for characters the layout lacks. Every query or typing opens its own display
 * connection, and a process-wide AutoTyper holds the X11 implementation until setCurrent replaces
 * it.
 */
#include "auto_type.h"

#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

// Xlib last: its macros (None, Bool, Status...) would otherwise clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tessarn::app {

namespace {

using namespace std::chrono_literals;

bool waylandSession() {
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

// One connection for one task (a question or a typing), on the thread that does it.
class Connection {
public:
    // XOpenDisplay(nullptr) uses the DISPLAY variable. A null result means no server was reached,
    // and callers test get() for it.
    Connection() : m_display(XOpenDisplay(nullptr)) {}
    ~Connection() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return m_display; }

private:
    Display* m_display;
};

bool hasXTest(Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
}

// A window property's first value of 32-bit items, if set.
std::optional<unsigned long> windowProperty(Display* d, Window w, const char* name, Atom type) {
    // With only_if_exists set, a zero atom means the name was never created, so no window can
    // carry the property.
    const Atom atom = XInternAtom(d, name, True);
    if (atom == 0) return std::nullopt;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    // Reads at most one 32-bit item. Xlib returns format-32 data as an array of long, hence the
    // unsigned long cast. A wrong type or size, or a failed request, leaves the result empty.
    if (XGetWindowProperty(d, w, atom, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        out = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data != nullptr) XFree(data);
    return out;
}

// The child of the root that holds `w` (the window manager's frame, or the window itself).
Window topLevel(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    while (w != 0 && w != root) {
        Window r = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        // Returns 0 when the window has gone away, or when w started as the root.
        if (XQueryTree(d, w, &r, &parent, &children, &n) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

// The application's window that holds `w`: the first one up with WM_STATE (a window manager
// sets it), else the top level.
Window clientWindow(Display* d, Window w) {
    const Atom state = XInternAtom(d, "WM_STATE", True);
    const Window root = DefaultRootWindow(d);
    for (Window at = w; state != 0 && at != 0 && at != root;) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // A length of zero fetches no data but still sets actual to the property's type, which is
        // nonzero only when this window carries WM_STATE.
        XGetWindowProperty(d, at, state, 0, 0, False, AnyPropertyType, &actual, &format, &count,
                           &after, &data);
        if (data != nullptr) XFree(data);
        if (actual != 0) return at;
        Window r = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, at, &r, &parent, &children, &n) == 0) break;
        if (children != nullptr) XFree(children);
        at = parent;
    }
    return topLevel(d, w);
}

QString windowTitle(Display* d, Window w) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
    QString out;
    if (name != 0 && utf8 != 0) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 1024 bytes of the title are read.
        if (XGetWindowProperty(d, w, name, 0, 256, False, utf8, &actual, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8) {
            out = QString::fromUtf8(reinterpret_cast<const char*>(data),
                                    static_cast<qsizetype>(count));
        }
        if (data != nullptr) XFree(data);
    }
    // Without _NET_WM_NAME, or with an empty one, the legacy WM_NAME is read in the local
    // encoding.
    if (out.isEmpty()) {
        char* plain = nullptr;
        if (XFetchName(d, w, &plain) != 0 && plain != nullptr) out = QString::fromLocal8Bit(plain);
        if (plain != nullptr) XFree(plain);
    }
    return out;
}

// Errors of a window that went away meanwhile are answers here, not reasons to end the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

AutoTyper::Focus focusOf(Display* d, const QList<quint64>& own) {
    Window w = 0;
    if (const auto active =
            windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
        w = *active;
    }
    if (w == 0) {
        int revert = 0;
        XGetInputFocus(d, &w, &revert);
        // PointerRoot means focus follows the pointer, which names no window here.
        if (w == PointerRoot) w = 0;
    }
    if (w == 0) return {};
    const Window client = clientWindow(d, w);
    if (client == 0) return {};
    const Window top = topLevel(d, client);
    // The window counts as the application's own when its recorded PID is this process's, or when
    // its top level matches the top level of any window in own, which also covers windows that set
    // no PID.
    bool mine = windowProperty(d, client, "_NET_WM_PID", XA_CARDINAL) ==
                static_cast<unsigned long>(getpid());
    for (const quint64 o : own) mine = mine || topLevel(d, static_cast<Window>(o)) == top;
    return {static_cast<quint64>(client), mine, windowTitle(d, client)};
}

void activate(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    // The property being present on the root is taken as the sign that a window manager tracks the
    // active window.
    if (active != 0 && windowProperty(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
        // A window manager that keeps the active window is asked, as a pager asks it.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = active;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    XSync(d, False);
}

// Whether every key is up: a key the user still holds (the Enter that confirmed) would mix with
// what is typed.
bool keysUp(Display* d) {
    // 32 bytes hold one bit for each of the 256 key codes; any set bit is a key held down.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (const char k : keys) {
        if (k != 0) return false;
    }
    return true;
}

KeySym keysymOf(char32_t c) {
    if (c == U'\t') return XK_Tab;
    if (c == U'\n') return XK_Return;
    // Printable ASCII and Latin-1 keysyms equal their code points. Everything else uses the
    // Unicode keysym form: 'é' (0xE9) stays 0xE9, while '€' (0x20AC) becomes 0x010020AC.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000 | c;
}

class KeyTyper {
public:
    explicit KeyTyper(Display* d) : m_d(d) {
        XDisplayKeycodes(d, &m_min, &m_max);
        int perCode = 0;
        // One table covers every code from m_min to m_max with perCode symbols each, so code c
        // starts at (c - m_min) * perCode. The search below runs downward and stops at the first
        // code that has no symbols at all.
        KeySym* map =
            XGetKeyboardMapping(d, static_cast<KeyCode>(m_min), m_max - m_min + 1, &perCode);
        // A key code with no symbols, for characters the layout lacks.
        for (int code = m_max; map != nullptr && code >= m_min && m_scratch == 0; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i)
                empty = empty && map[(code - m_min) * perCode + i] == NoSymbol;
            if (empty) m_scratch = static_cast<KeyCode>(code);
        }
        if (map != nullptr) XFree(map);
        XkbStateRec state{};
        XkbGetState(d, XkbUseCoreKbd, &state);
        // The active group picks the layout column that XkbKeycodeToKeysym reads in type().
        m_group = state.group;
        m_capsLock = (state.locked_mods & LockMask) != 0;
        // Stays 0 when the layout has no left Shift, and tap then sends shifted characters without
        // Shift.
        m_shift = XKeysymToKeycode(d, XK_Shift_L);
    }

    ~KeyTyper() {
        // Clears the scratch code only if it was borrowed, so the keymap ends as it began.
        if (m_remapped) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(m_d, m_scratch, 2, none, 1);
            XSync(m_d, False);
        }
    }

    // Caps Lock would turn the letters over: off while typing, on again afterwards.
    void capsLock() {
        // typeInto calls this before and after typing, so the second tap undoes the first; with
        // Caps Lock off both calls do nothing.
        if (m_capsLock) tap(XKeysymToKeycode(m_d, XK_Caps_Lock), false);
    }

    bool type(char32_t c) {
        const KeySym sym = keysymOf(c);
        const KeyCode code = XKeysymToKeycode(m_d, sym);
        if (code != 0) {
            // Level 0 is the key alone and level 1 the key with Shift. A character on another
            // level, such as one behind AltGr, goes through the scratch key instead.
            if (XkbKeycodeToKeysym(m_d, code, m_group, 0) == sym) return tap(code, false);
            if (XkbKeycodeToKeysym(m_d, code, m_group, 1) == sym) return tap(code, true);
        }
        // No spare key code exists, so a character missing from the layout cannot be typed.
        if (m_scratch == 0) return false;
        // Putting the same keysym on both levels makes the key give it whether or not Shift is in
        // effect. The mapping stays until the destructor clears it.
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(m_d, m_scratch, 2, both, 1);
        XSync(m_d, False);
        m_remapped = true;
        // Clients read the new mapping before the key.
        std::this_thread::sleep_for(30ms);
        return tap(m_scratch, false);
    }

private:
    bool tap(KeyCode code, bool shifted) {
        if (code == 0) return false;
        // Shift goes down before the key and up after it. XSync pushes the events out before the
        // pause that spaces keystrokes.
        if (shifted && m_shift != 0) XTestFakeKeyEvent(m_d, m_shift, True, CurrentTime);
        XTestFakeKeyEvent(m_d, code, True, CurrentTime);
        XTestFakeKeyEvent(m_d, code, False, CurrentTime);
        if (shifted && m_shift != 0) XTestFakeKeyEvent(m_d, m_shift, False, CurrentTime);
        XSync(m_d, False);
        std::this_thread::sleep_for(8ms);
        return true;
    }

    Display* m_d;
    int m_min = 0, m_max = 0;
    KeyCode m_scratch = 0;
    KeyCode m_shift = 0;
    unsigned int m_group = 0;
    bool m_capsLock = false;
    bool m_remapped = false;
};

bool typeInto(quint64 target, const QString& title, const QString& text,
              const QList<quint64>& own) {
    Connection connection;
    Display* d = connection.get();
    // Without a display or XTest, nothing is typed and the result is false.
    if (d == nullptr || !hasXTest(d)) return false;
    // Restore puts the previous handler back on every return path.
    auto* previous = XSetErrorHandler(ignoreErrors);
    struct Restore {
        decltype(previous) handler;
        ~Restore() { XSetErrorHandler(handler); }
    } restore{previous};

    const auto window = static_cast<Window>(target);
    activate(d, window);
    // The target has three seconds to take the focus, polled every 20 ms.
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        const AutoTyper::Focus now = focusOf(d, own);
        // All must hold at once: the focus is not on the application's own window, it lies in the
        // target's top level, and no key is down.
        if (!now.own && now.window != 0 &&
            topLevel(d, static_cast<Window>(now.window)) == topLevel(d, window) &&
            topLevel(d, window) != 0 && keysUp(d)) {
            // Another page or tab in the same window since the user said yes: not typed.
            if (now.title != title) return false;
            break;
        }
        // Timing out, whether waiting for focus or for held keys, types nothing.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    KeyTyper keys(d);
    keys.capsLock();
    bool typed = true;
    // type runs before the &&, so every character is tried even after one fails, and the result is
    // false if any failed.
    for (const char32_t c : text.toUcs4()) typed = keys.type(c) && typed;
    keys.capsLock();
    return typed;
}

class X11Typer final : public AutoTyper {
public:
    Support support() override {
        if (waylandSession()) return Support::wayland;
        Connection connection;
        if (connection.get() == nullptr) return Support::noDisplay;
        return hasXTest(connection.get()) ? Support::available : Support::noXTest;
    }

    Focus focused(const QList<quint64>& own) override {
        Connection connection;
        if (connection.get() == nullptr) return {};
        // Errors from a window that closes during the query are ignored, then the previous handler
        // is restored.
        auto* previous = XSetErrorHandler(ignoreErrors);
        const Focus out = focusOf(connection.get(), own);
        XSetErrorHandler(previous);
        return out;
    }

    QFuture<bool> type(quint64 window, QString title, QString text, QList<quint64> own) override {
        // One typing at a time: two would interleave their keys.
        return QtConcurrent::run(
            [window, title = std::move(title), text = std::move(text), own = std::move(own)] {
                // The mutex is static, so all calls share it, and a second typing waits on its
                // pool thread until the first returns.
                static std::mutex typing;
                const std::lock_guard lock(typing);
                return typeInto(window, title, text, own);
            });
    }
};

std::shared_ptr<AutoTyper>& currentTyper() {
    // The X11 typer is made on first use. setCurrent swaps the pointer that current() copies out,
    // so a caller still holding the earlier typer keeps it alive.
    static std::shared_ptr<AutoTyper> typer = std::make_shared<X11Typer>();
    return typer;
}

}  // namespace

std::shared_ptr<AutoTyper> AutoTyper::current() { return currentTyper(); }

void AutoTyper::setCurrent(std::shared_ptr<AutoTyper> typer) { currentTyper() = std::move(typer); }

}  // namespace tessarn::app
