#pragma once
#include <QString>
#include <QStringView>
#include <functional>
#include <optional>

namespace tessarn::app {

// What the generator makes: a length and four character classes.
struct GenerateOptions {
    int length = 20;
    bool lower = true;
    bool upper = true;
    bool digits = true;
    bool symbols = true;

    // The values to replace in copyWith; an absent one is kept.
    struct Changes {
        std::optional<int> length = std::nullopt;
        std::optional<bool> lower = std::nullopt;
        std::optional<bool> upper = std::nullopt;
        std::optional<bool> digits = std::nullopt;
        std::optional<bool> symbols = std::nullopt;
    };
    // copyWith({.length = 32, .symbols = false})
    GenerateOptions copyWith(const Changes& changes) const;

    bool operator==(const GenerateOptions&) const = default;
};

namespace alphabets {
inline constexpr char16_t lower[] = u"abcdefghijklmnopqrstuvwxyz";
inline constexpr char16_t upper[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr char16_t digits[] = u"0123456789";
inline constexpr char16_t symbols[] = u"!@#$%^&*()-_=+[]{};:,.<>?/";
}  // namespace alphabets

inline constexpr int minPasswordLength = 4;
inline constexpr int maxPasswordLength = 128;

// 32 uniformly random bits per call.
using RandomSource = std::function<quint32()>;

// The operating system's secure random source (getrandom), never a seeded generator.
RandomSource systemRandomSource();

// An integer in 0..n-1 without bias: draws that would favour the low residues of n are rejected
// and drawn again. n must be at least 1.
quint32 uniformBelow(quint32 n, const RandomSource& random);

// One character of the alphabet, chosen uniformly.
QChar pick(QStringView alphabet, const RandomSource& random);

// A random password: the length clamped to 4..128, at least one character of every enabled class,
// the rest from all enabled classes, shuffled. Throws ServiceError (argument) when every class is
// off.
QString generatePassword(const GenerateOptions& options = {});
QString generatePassword(const GenerateOptions& options, const RandomSource& random);

class MasterPasswordPolicy {
public:
    // The error text for a new master password and its confirmation, or none when acceptable.
    // English in every locale.
    static std::optional<QString> validate(const QString& password, const QString& confirm);
};

}  // namespace tessarn::app
