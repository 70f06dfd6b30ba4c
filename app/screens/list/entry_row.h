// What a row of the entry list shows, computed from an EntrySummary alone: the one-line
// subtitle, the avatar's initial and its colours.
#pragma once

#include <QColor>
#include <QString>

#include "bridge/records.h"

namespace tessarn::app::entryrow {

// The user name; else the URL's host (and port) without "http(s)://" and "www."; else "—".
QString subtitle(const EntrySummary& summary);
// Upper-cased first UTF-16 unit of the trimmed title (or URL); "?" when nothing is left.
QString initial(const EntrySummary& summary);
// The title, or "(untitled)" / "(sin título)".
QString displayTitle(const QString& title);

// Hue in degrees (0..359) from the lower-cased title, or the id when the title is empty. The
// same title always gives the same hue, in any session.
int avatarHue(const QString& title, const QString& id);

struct AvatarColors {
    QColor background;
    QColor foreground;
};
AvatarColors avatarColors(int hue, bool dark);

}  // namespace tessarn::app::entryrow
