#include "entry_list_model.h"

#include <algorithm>

#include "entry_row.h"

namespace tessarn::app {

EntryListModel::EntryListModel(QObject* parent) : QAbstractListModel(parent) {}

int EntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const EntrySummary& e = m_entries.at(index.row());
    switch (role) {
        case IdRole: return e.id;
        case Qt::DisplayRole:
        case TitleRole: return entryrow::displayTitle(e.title);
        case UsernameRole: return e.username;
        case UrlRole: return e.url;
        case SubtitleRole: return entryrow::subtitle(e);
        case InitialRole: return entryrow::initial(e);
        case AvatarBackgroundRole:
            return entryrow::avatarColors(entryrow::avatarHue(e.title, e.id), m_dark).background;
        case AvatarForegroundRole:
            return entryrow::avatarColors(entryrow::avatarHue(e.title, e.id), m_dark).foreground;
        case HasUsernameRole: return !e.username.isEmpty();
        case HasOtpRole: return e.hasOtp;
        case HasPasskeyRole: return e.hasPasskey;
        default: return {};
    }
}

QHash<int, QByteArray> EntryListModel::roleNames() const {
    return {
        {IdRole, "entryId"},
        {TitleRole, "title"},
        {UsernameRole, "username"},
        {UrlRole, "url"},
        {SubtitleRole, "subtitle"},
        {InitialRole, "initial"},
        {AvatarBackgroundRole, "avatarBackground"},
        {AvatarForegroundRole, "avatarForeground"},
        {HasUsernameRole, "hasUsername"},
        {HasOtpRole, "hasOtp"},
        {HasPasskeyRole, "hasPasskey"},
    };
}

void EntryListModel::setEntries(QList<EntrySummary> entries) {
    // Rows change in place rather than by a reset: the list keeps its row items and only rebinds
    // the visible ones, which keeps a search keystroke within a frame on large vaults.
    const int before = count();
    const int after = static_cast<int>(entries.size());
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        m_entries.resize(after);
        endRemoveRows();
    }
    const int common = std::min(before, after);
    for (int i = 0; i < common; ++i) m_entries[i] = std::move(entries[i]);
    if (common > 0) emit dataChanged(index(0), index(common - 1));
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (int i = before; i < after; ++i) m_entries.append(std::move(entries[i]));
        endInsertRows();
    }
    if (before != after) emit countChanged();
}

void EntryListModel::setDark(bool dark) {
    if (m_dark == dark) return;
    m_dark = dark;
    if (!m_entries.isEmpty()) {
        emit dataChanged(index(0), index(count() - 1),
                         {AvatarBackgroundRole, AvatarForegroundRole});
    }
    emit darkChanged();
}

}  // namespace tessarn::app
