// otpauth links the desktop opened with the application, over "tessarn/otpauth": the executable
// sends the links of its command line and of every later start (which hands them over and ends)
// once this side says "ready".
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <optional>

namespace tessarn::app {

// Holds the latest link received and not yet taken.
class OtpauthPending final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasValue READ hasValue NOTIFY changed)
    Q_PROPERTY(QString value READ valueText NOTIFY changed)
public:
    using QObject::QObject;
    const std::optional<QString>& value() const { return m_value; }
    bool hasValue() const { return m_value.has_value(); }
    QString valueText() const { return m_value.value_or(QString()); }
    void setValue(std::optional<QString> value);

signals:
    void changed();

private:
    std::optional<QString> m_value;
};

struct OtpauthDescription {
    QString account;
    QString issuer;
    bool operator==(const OtpauthDescription&) const = default;
};

class OtpauthLink {
public:
    // Once per process: installs the "otpauth" handler, then tells native code it is "ready"
    // (whose failure is ignored). Later calls finish at once.
    static QFuture<void> init();
    static OtpauthPending* pending();
    // The pending link, which is cleared.
    static std::optional<QString> consume();
    // Account and issuer of a link, for showing it before it is saved; both empty when the
    // link cannot be read.
    static OtpauthDescription describe(const QString& link);
    static bool initialized();
    // Tests only: forgets the handler flag and the pending link.
    static void resetForTests();
};

// Strict percent-decoding (a "+" stays a plus): nullopt on a bad escape or invalid UTF-8.
std::optional<QString> percentDecode(QByteArrayView encoded);

}  // namespace tessarn::app
