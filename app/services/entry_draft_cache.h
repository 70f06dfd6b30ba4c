#pragma once
#include <QByteArray>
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

// Drafts of the entry editor, in memory only (never on disk). Keyed by the id of the entry being
// edited, or newEntryKey for an entry being created. A lock seals them: the cache then holds only
// bytes that the core opens again for the next session of the same vault (sealed), and takes no
// new draft until they are opened or dropped. UI thread only.
class EntryDraftCache {
public:
    static inline const QString newEntryKey = QStringLiteral("new");

    // Stores the draft, or removes the key when the draft is empty; nothing while sealed.
    void stash(const QString& key, const EntryDraft& draft);
    // The draft under the key, or none; reading does not remove it.
    std::optional<EntryDraft> draft(const QString& key) const;
    void clear(const QString& key);
    // Drops every draft, sealed ones too.
    void clearAll();

    // For the lock: every draft as one byte string (empty when there is none); the cache keeps
    // none of them readable and is sealed from now on.
    QByteArray takeForSealing();
    // What the core sealed them into.
    void keepSealed(QByteArray sealed) { m_sealedBytes = std::move(sealed); }
    bool sealed() const { return m_sealed; }
    const QByteArray& sealedBytes() const { return m_sealedBytes; }
    // The next session opened the sealed bytes: the drafts are readable again.
    void restore(const QByteArray& plain);

    static QByteArray encode(const QHash<QString, EntryDraft>& drafts);
    // None for bytes that are no encoding of drafts.
    static std::optional<QHash<QString, EntryDraft>> decode(const QByteArray& bytes);

private:
    QHash<QString, EntryDraft> m_drafts;
    bool m_sealed = false;
    QByteArray m_sealedBytes;
};

}  // namespace tessarn::app
