/*
 * Scans the query pairs of a one-time-code text for a digits or period value the core could not
 * honour and returns the first such problem as a sentence. Each pair's name and value are decoded
 * before comparison, and the helpers accept a decoded value only as a plain decimal.
 */
#include "services/otp_settings.h"

#include <QStringList>
#include <QUrl>

#include "l10n/app_localizations.h"

namespace tessarn::app {

namespace {

constexpr unsigned kMinDigits = 6;
constexpr unsigned kMaxDigits = 9;

// A decimal as the core reads it (an optional leading "+"); none otherwise.
std::optional<unsigned long long> decimal(QString value) {
    // Query decoding already turns a literal "+" into a space, so only an encoded %2B reaches here
    // as a sign: "%2B8" reads as 8.
    if (value.startsWith(u'+')) value.remove(0, 1);
    // At most 18 digits, so toULongLong cannot overflow; an empty value, as from "digits" without
    // "=", is not a number.
    if (value.isEmpty() || value.size() > 18) return std::nullopt;
    for (QChar c : value) {
        if (c < u'0' || c > u'9') return std::nullopt;
    }
    return value.toULongLong();
}

QString decoded(QString part) {
    part.replace(u'+', u' ');
    return QUrl::fromPercentEncoding(part.toUtf8()).trimmed();
}

std::optional<QString> digitsProblem(const QString& value) {
    const auto n = decimal(value);
    // Digits of 6 through 9 pass; "10" or "abc" produces the sentence naming that value as
    // written.
    if (n && *n >= kMinDigits && *n <= kMaxDigits) return std::nullopt;
    return pick(QStringLiteral("This code asks for %1 digits, which Tessarn does not support "
                               "(6 to 9 digits). Check the link or the code's settings."),
                QStringLiteral("Este código pide %1 dígitos y Tessarn no lo admite (de 6 a 9 "
                               "dígitos). Revisa el enlace o la configuración del código."))
        .arg(value);
}

std::optional<QString> periodProblem(const QString& value) {
    const auto n = decimal(value);
    if (n && *n > 0) return std::nullopt;
    return pick(QStringLiteral("This code's period of %1 seconds is not valid (it must be at "
                               "least 1 second). Check the link or the code's settings."),
                QStringLiteral("El periodo de %1 segundos de este código no es válido (debe "
                               "ser de al menos 1 segundo). Revisa el enlace o la "
                               "configuración del código."))
        .arg(value);
}

}  // namespace

std::optional<QString> unsupportedOtpSettings(const QString& text) {
    const QString trimmed = text.trimmed();
    QString query;
    QString digitsName = QStringLiteral("digits");
    QString periodName = QStringLiteral("period");
    // The scheme check ignores case; a link without a query has no settings to check.
    if (trimmed.startsWith(QLatin1String("otpauth:"), Qt::CaseInsensitive)) {
        const qsizetype mark = trimmed.indexOf(u'?');
        if (mark < 0) return std::nullopt;
        query = trimmed.mid(mark + 1);
        const qsizetype fragment = query.indexOf(u'#');
        if (fragment >= 0) query.truncate(fragment);
    } else if (trimmed.startsWith(QLatin1String("key=")) ||
               trimmed.contains(QLatin1String("&key="))) {
        query = trimmed;
        // In the key= form the same settings go by size and step.
        digitsName = QStringLiteral("size");
        periodName = QStringLiteral("step");
    } else {
        return std::nullopt;
    }
    for (const QString& pair : query.split(u'&')) {
        const qsizetype eq = pair.indexOf(u'=');
        // Names are compared in lower case after decoding, so "Digits" and "DIGITS" match too.
        const QString name = decoded(pair.left(eq < 0 ? pair.size() : eq)).toLower();
        const QString value = eq < 0 ? QString() : decoded(pair.mid(eq + 1));
        std::optional<QString> problem;
        if (name == digitsName) problem = digitsProblem(value);
        if (name == periodName) problem = periodProblem(value);
        // The first problem found is returned; for "digits=10&period=0" only the digits sentence
        // is reported.
        if (problem) return problem;
    }
    return std::nullopt;
}

}  // namespace tessarn::app
