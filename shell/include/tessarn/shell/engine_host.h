// The contract between the tessarn executable and libApp.so.
//
// The executable owns the window, the QML engine and the method-channel messenger; libApp.so is
// the UI program. It never links the executable: it receives an EngineHost through its exported
// entry and reaches everything through these pure interfaces (no symbol of the shell is needed).
#pragma once

#include <QString>
#include <QVariant>
#include <functional>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace tessarn::shell {

// One method call on a channel. Arguments use the standard method codec's value set, which maps
// one to one onto QVariant: null, bool, integers, doubles, QString, QByteArray, QVariantList and
// QVariantMap.
struct MethodCall {
    QString method;
    QVariant arguments;
};

// The answer to a method call.
struct MethodResponse {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;     // Success
    QString errorCode;  // Error
    QString errorMessage;
    QVariant errorDetails;

    static MethodResponse success(QVariant result = {}) {
        MethodResponse r;
        r.kind = Kind::Success;
        r.value = std::move(result);
        return r;
    }
    static MethodResponse error(QString code, QString message, QVariant details = {}) {
        MethodResponse r;
        r.kind = Kind::Error;
        r.errorCode = std::move(code);
        r.errorMessage = std::move(message);
        r.errorDetails = std::move(details);
        return r;
    }
    static MethodResponse notImplemented() { return MethodResponse{}; }
};

using MethodReply = std::function<void(const MethodResponse&)>;
using MethodHandler = std::function<void(const MethodCall&, MethodReply)>;

// Carries method calls between the UI program and native handlers. Each side registers at most one
// handler per channel name. A call to a side without a handler on that channel is answered
// NotImplemented (the UI side reads that as a missing plug-in). Replies are always delivered later
// from the event loop, never from inside the call.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // UI program -> native handler of `channel`.
    virtual void invokePlatform(const QString& channel, const MethodCall& call,
                                MethodReply reply) = 0;
    virtual void setPlatformHandler(const QString& channel, MethodHandler handler) = 0;

    // Native code -> the UI program's handler of `channel`.
    virtual void invokeUi(const QString& channel, const MethodCall& call, MethodReply reply) = 0;
    virtual void setUiHandler(const QString& channel, MethodHandler handler) = 0;
    virtual bool hasUiHandler(const QString& channel) const = 0;
};

// What the engine's view controller offers the UI program.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    virtual QQmlEngine* engine() = 0;
    virtual QQuickWindow* window() = 0;
    virtual BinaryMessenger* messenger() = 0;
    // Shows `item` as the window's whole content, replacing (and deleting) the previous one. The
    // host takes ownership.
    virtual void setRootItem(QQuickItem* item) = 0;
};

}  // namespace tessarn::shell

// Exported by libApp.so; the executable resolves it after loading the library and runs it once.
// Returns 0 when the UI program started (it may still show its start-up failure page).
using TessarnAppMainFunction = int (*)(tessarn::shell::EngineHost* host);
#define TESSARN_APP_MAIN_SYMBOL "tessarn_app_main"
#define TESSARN_APP_LIBRARY_NAME "libApp.so"
