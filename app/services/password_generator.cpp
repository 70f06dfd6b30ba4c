/*
 * Builds random passwords from enabled character classes using an injectable 32-bit source, with
 * uniformBelow as the only place that turns raw draws into indices. generatePassword takes one
 * character from each enabled class, fills the rest from their union and shuffles with the same
 * unbiased draws.
 */
#include "services/password_generator.h"

#include <QRandomGenerator>
#include <algorithm>
#include <limits>
#include <vector>

#include "l10n/app_localizations.h"
#include "services/service_error.h"

namespace tessarn::app {

GenerateOptions GenerateOptions::copyWith(const Changes& changes) const {
    GenerateOptions out = *this;
    if (changes.length) out.length = *changes.length;
    if (changes.lower) out.lower = *changes.lower;
    if (changes.upper) out.upper = *changes.upper;
    if (changes.digits) out.digits = *changes.digits;
    if (changes.symbols) out.symbols = *changes.symbols;
    return out;
}

RandomSource systemRandomSource() {
    return [] { return QRandomGenerator::system()->generate(); };
}

quint32 uniformBelow(quint32 n, const RandomSource& random) {
    // An n of 0 or 1 returns 0 without drawing.
    if (n <= 1) return 0;
    // 2^32 mod n values at the top of the range would make the low residues more likely.
    const quint64 range = quint64(1) << 32;
    // For n = 10, 2^32 mod 10 is 6, so limit is 4294967290 and the six highest draws are rejected.
    const quint64 limit = range - (range % n);
    for (;;) {
        const quint64 value = random();
        if (value < limit) return static_cast<quint32>(value % n);
    }
}

QChar pick(QStringView alphabet, const RandomSource& random) {
    return alphabet[static_cast<qsizetype>(
        uniformBelow(static_cast<quint32>(alphabet.size()), random))];
}

QString generatePassword(const GenerateOptions& options) {
    return generatePassword(options, systemRandomSource());
}

QString generatePassword(const GenerateOptions& options, const RandomSource& random) {
    // A length of 200 becomes 128 and 1 becomes 4; since at least 4 is kept and there are four
    // classes, the guaranteed characters never exceed the length.
    const int length = std::clamp(options.length, minPasswordLength, maxPasswordLength);
    const std::pair<bool, QStringView> classes[] = {
        {options.lower, QStringView(alphabets::lower)},
        {options.upper, QStringView(alphabets::upper)},
        {options.digits, QStringView(alphabets::digits)},
        {options.symbols, QStringView(alphabets::symbols)},
    };
    QString pool;
    std::vector<QChar> chosen;
    chosen.reserve(static_cast<size_t>(length));
    for (const auto& [enabled, alphabet] : classes) {
        if (!enabled) continue;
        pool += alphabet;
        // The guaranteed character comes from its own class only, before the pool is used.
        chosen.push_back(pick(alphabet, random));
    }
    if (pool.isEmpty())
        throw ServiceError::argument(
            QStringLiteral("generatePassword: at least one class must be enabled"));
    while (chosen.size() < static_cast<size_t>(length)) chosen.push_back(pick(pool, random));
    // Fisher-Yates, so the guaranteed characters can sit anywhere.
    for (size_t n = chosen.size(); n >= 2; --n) {
        // Each step swaps position n-1 with a uniform index in 0..n-1, itself included, so every
        // order is equally likely.
        const auto p = uniformBelow(static_cast<quint32>(n), random);
        std::swap(chosen[n - 1], chosen[p]);
    }
    return QString(chosen.data(), static_cast<qsizetype>(chosen.size()));
}

std::optional<QString> MasterPasswordPolicy::validate(const QString& password,
                                                      const QString& confirm) {
    // An empty password is reported before the comparison, so two empty fields get the sentence
    // asking for a password.
    if (password.isEmpty())
        return pick(QStringLiteral("Enter a master password"),
                    QStringLiteral("Introduce una contraseña maestra"));
    if (password != confirm)
        return pick(QStringLiteral("Passwords don't match"),
                    QStringLiteral("Las contraseñas no coinciden"));
    return std::nullopt;
}

}  // namespace tessarn::app
