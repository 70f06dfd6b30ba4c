/*
 * Keeps the editor's drafts in a hash keyed by entry. stash drops an empty draft and does nothing
 * while the cache is sealed. takeForSealing encodes every draft to bytes, empties the hash and
 * seals the cache. keepSealed then holds what the core made of those bytes, and restore decodes
 * them again and unseals the cache. The encoding is a QDataStream with a format number, a count,
 * then each key and its seven fields.
 */
#include "services/entry_draft_cache.h"

#include <QDataStream>
#include <QIODevice>

namespace tessarn::app {

bool EntryDraft::isEmpty() const {
    // Asking to remove the one-time code counts as content, even when every text field is empty.
    return title.isEmpty() && username.isEmpty() && password.isEmpty() && url.isEmpty() &&
           otp.isEmpty() && notes.isEmpty() && !removeOtp;
}

void EntryDraftCache::stash(const QString& key, const EntryDraft& draft) {
    // After the lock sealed the drafts: a late stash (the editor hears the window hide after the
    // lock began) would leave a readable copy in memory.
    if (m_sealed) return;
    // An editor whose fields were all cleared leaves no draft behind.
    if (draft.isEmpty()) {
        m_drafts.remove(key);
    } else {
        m_drafts.insert(key, draft);
    }
}

std::optional<EntryDraft> EntryDraftCache::draft(const QString& key) const {
    const auto it = m_drafts.constFind(key);
    if (it == m_drafts.constEnd()) return std::nullopt;
    return *it;
}

void EntryDraftCache::clear(const QString& key) { m_drafts.remove(key); }

void EntryDraftCache::clearAll() {
    m_drafts.clear();
    m_sealed = false;
    m_sealedBytes.clear();
}

QByteArray EntryDraftCache::takeForSealing() {
    // With no drafts the result is an empty array, not an encoding that holds zero drafts.
    QByteArray plain = m_drafts.isEmpty() ? QByteArray() : encode(m_drafts);
    m_drafts.clear();
    m_sealed = true;
    // Sealed bytes from an earlier lock are dropped; keepSealed is meant to supply the new ones.
    m_sealedBytes.clear();
    return plain;
}

void EntryDraftCache::restore(const QByteArray& plain) {
    m_sealed = false;
    m_sealedBytes.clear();
    // Bytes that do not decode, empty bytes included, leave an empty cache that is still unsealed.
    m_drafts = decode(plain).value_or(QHash<QString, EntryDraft>());
}

namespace {
constexpr quint32 kDraftsFormat = 1;
}  // namespace

QByteArray EntryDraftCache::encode(const QHash<QString, EntryDraft>& drafts) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The stream version is fixed, so encode and decode read each type in the same layout.
    out.setVersion(QDataStream::Qt_6_4);
    // The header is format number 1, then the number of drafts, both as quint32.
    out << kDraftsFormat << quint32(drafts.size());
    for (auto it = drafts.constBegin(); it != drafts.constEnd(); ++it) {
        const EntryDraft& d = it.value();
        out << it.key() << d.title << d.username << d.password << d.url << d.otp << d.notes
            << d.removeOtp;
    }
    return bytes;
}

std::optional<QHash<QString, EntryDraft>> EntryDraftCache::decode(const QByteArray& bytes) {
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 format = 0;
    quint32 count = 0;
    in >> format >> count;
    // A short header or another format number rejects the whole input.
    if (in.status() != QDataStream::Ok || format != kDraftsFormat) return std::nullopt;
    QHash<QString, EntryDraft> drafts;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        EntryDraft d;
        in >> key >> d.title >> d.username >> d.password >> d.url >> d.otp >> d.notes >>
            d.removeOtp;
        // One truncated draft rejects the whole input; no partial set is returned. A repeated key
        // keeps the last draft read.
        if (in.status() != QDataStream::Ok) return std::nullopt;
        drafts.insert(key, d);
    }
    return drafts;
}

}  // namespace tessarn::app
