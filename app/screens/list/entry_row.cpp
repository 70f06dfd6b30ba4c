/*
 * Turns one EntrySummary into what a list row shows: a subtitle, an upper-cased initial, a title
 * with a localized fallback and an avatar hue with two colours per theme. The functions are
 * independent and pure; avatarHue's result is what avatarColors takes.
 */
#include "entry_row.h"

#include <QRegularExpression>

#include "l10n/shared_texts.h"

namespace tessarn::app::entryrow {

QString subtitle(const EntrySummary& summary) {
    if (!summary.username.isEmpty()) return summary.username;
    if (summary.url.isEmpty()) return QStringLiteral("—");
    // Case-sensitive on purpose: "HTTPS://x" keeps its scheme and shows "HTTPS:".
    static const QRegularExpression scheme(QStringLiteral("^https?://(www\\.)?"));
    QString rest = summary.url;
    rest.remove(scheme);
    const qsizetype slash = rest.indexOf(u'/');
    return slash < 0 ? rest : rest.left(slash);
}

QString initial(const EntrySummary& summary) {
    const QString source = summary.title.isEmpty() ? summary.url : summary.title;
    const QString trimmed = source.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("?");
    return QString(trimmed.at(0)).toUpper();
}

QString displayTitle(const QString& title) {
    if (!title.isEmpty()) return title;
    return texts::untitled();
}

int avatarHue(const QString& title, const QString& id) {
    const QString key = (title.isEmpty() ? id : title).toLower();
    quint32 h = 0;
    for (const QChar c : key) {
        h = h * 31u + c.unicode();  // modulo 2^32 by unsigned wrap-around
        // Clearing the top bit after each step keeps every step on a 31-bit value, so the hue
        // depends only on the lowered key's UTF-16 units.
        h &= 0x7fffffffu;
    }
    return static_cast<int>(h % 360u);
}

AvatarColors avatarColors(int hue, bool dark) {
    // Dark theme pairs a dim, muted background with a light foreground; the light theme reverses
    // this.
    if (dark) {
        return {QColor::fromHslF(hue / 360.0f, 0.30f, 0.26f),
                QColor::fromHslF(hue / 360.0f, 0.82f, 0.78f)};
    }
    return {QColor::fromHslF(hue / 360.0f, 0.75f, 0.90f),
            QColor::fromHslF(hue / 360.0f, 0.52f, 0.36f)};
}

}  // namespace tessarn::app::entryrow
