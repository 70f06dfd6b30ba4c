#include "entry_list_model.h"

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
        case TitleRole: return entryrow::displayTitle(e.title, m_spanish);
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
    const int before = count();
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
    if (before != count()) emit countChanged();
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
