// The rows of the entry list, in the order the core returned them. Rows hold only the summaries;
// subtitle, initial and avatar colours are worked out when a delegate asks, so a reset with
// thousands of rows costs nothing per row until it is scrolled into view.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>

#include "bridge/records.h"

namespace tessarn::app {

class EntryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The list screen's controller owns its model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,  // the title, or "(untitled)"
        UsernameRole,
        UrlRole,
        SubtitleRole,
        InitialRole,
        AvatarBackgroundRole,
        AvatarForegroundRole,
        HasUsernameRole,
        HasOtpRole,
        HasPasskeyRole,
    };
    Q_ENUM(Role)

    explicit EntryListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setEntries(QList<EntrySummary> entries);
    const QList<EntrySummary>& entries() const { return m_entries; }
    int count() const { return static_cast<int>(m_entries.size()); }

    bool dark() const { return m_dark; }
    void setDark(bool dark);

signals:
    void countChanged();
    void darkChanged();

private:
    QList<EntrySummary> m_entries;
    bool m_dark = false;
};

}  // namespace tessarn::app
