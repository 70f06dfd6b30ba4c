#pragma once
#include <QHash>
#include <QString>
#include <optional>

namespace tessarn::app {

// The unsaved fields of the entry editor.
struct EntryDraft {
    QString title{};
    QString username{};
    QString password{};
    QString url{};
    QString otp{};  // the text of the one-time-code field
    QString notes{};
    bool removeOtp = false;  // the user asked to remove the entry's one-time code

    bool isEmpty() const;
    bool operator==(const EntryDraft&) const = default;
};

// Drafts of the entry editor while the application is hidden, in memory only (never on disk).
// Keyed by the id of the entry being edited, or newEntryKey for an entry being created.
// UI thread only.
class EntryDraftCache {
public:
    static inline const QString newEntryKey = QStringLiteral("new");

    // Stores the draft, or removes the key when the draft is empty.
    void stash(const QString& key, const EntryDraft& draft);
    // The draft under the key, or none; reading does not remove it.
    std::optional<EntryDraft> draft(const QString& key) const;
    void clear(const QString& key);
    void clearAll();

private:
    QHash<QString, EntryDraft> m_drafts;
};

}  // namespace tessarn::app
