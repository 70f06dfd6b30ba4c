// The engine's messenger: routes method calls between the UI program and native plug-ins.
#pragma once

#include <QHash>
#include <QObject>

#include "tessarn/shell/engine_host.h"

namespace tessarn::shell {

// Derives from QObject so calls and replies can be queued on it with QMetaObject::invokeMethod,
// and so a QPointer can tell when it is gone.
class EngineMessenger final : public QObject, public BinaryMessenger {
    Q_OBJECT
public:
    explicit EngineMessenger(QObject* parent = nullptr);

    void invokePlatform(const QString& channel, const MethodCall& call, MethodReply reply) override;
    void setPlatformHandler(const QString& channel, MethodHandler handler) override;
    void invokeUi(const QString& channel, const MethodCall& call, MethodReply reply) override;
    void setUiHandler(const QString& channel, MethodHandler handler) override;
    bool hasUiHandler(const QString& channel) const override;

    // Not part of BinaryMessenger, so only holders of the concrete type can ask this.
    bool hasPlatformHandler(const QString& channel) const;

private:
    void deliver(const QHash<QString, MethodHandler>& handlers, const QString& channel,
                 const MethodCall& call, MethodReply reply);

    // Keyed by channel name; insert replaces an earlier handler, keeping at most one per channel.
    QHash<QString, MethodHandler> m_platformHandlers;
    QHash<QString, MethodHandler> m_uiHandlers;
};

}  // namespace tessarn::shell
