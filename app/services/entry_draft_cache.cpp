#include "services/entry_draft_cache.h"

namespace tessarn::app {

bool EntryDraft::isEmpty() const {
    return title.isEmpty() && username.isEmpty() && password.isEmpty() && url.isEmpty() &&
           otp.isEmpty() && notes.isEmpty() && !removeOtp;
}

void EntryDraftCache::stash(const QString& key, const EntryDraft& draft) {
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

void EntryDraftCache::clearAll() { m_drafts.clear(); }

}  // namespace tessarn::app
