// The bridge records on the UI side: the core's records with the same fields in the same order.
// Values are immutable once decoded; equality compares every field, the hash XORs the fields'.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "wire.h"

namespace tessarn::app {

struct SessionState {
    bool unlocked = false;
    std::optional<QString> name;
    quint32 entryCount = 0;
    bool operator==(const SessionState&) const = default;
};

struct EntrySummary {
    QString id, title, username, url;
    bool hasOtp = false;
    bool hasPasskey = false;
    bool operator==(const EntrySummary&) const = default;
};

struct EntryField {
    QString key, value;
    bool isProtected = false;
    bool operator==(const EntryField&) const = default;
};

struct EntryDetail {
    QString id, title, username, password, url, notes;
    bool hasOtp = false;
    bool hasPasskey = false;
    QList<EntryField> fields;
    QStringList tags;
    QString created, modified;  // RFC 3339, UTC
    bool operator==(const EntryDetail&) const = default;
};

// `otp`: none keeps the stored code, an empty text removes it, any other text replaces it.
struct EntryInput {
    QString title, username, password, url, notes;
    std::optional<QString> otp;
    bool operator==(const EntryInput&) const = default;
};

// Same layout as EntryInput; every text is the id of the duplicate whose value is kept.
struct MergeSelection {
    QString title, username, password, url, notes;
    std::optional<QString> otp;
    bool operator==(const MergeSelection&) const = default;
};

struct OtpStatus {
    QString code;
    quint32 secondsRemaining = 0;
    quint32 period = 0;
    bool operator==(const OtpStatus&) const = default;
};

struct DuplicateEntry {
    QString id, title, username, password, url, notes;
    qint64 modified = 0;  // ms since the Unix epoch
    bool hasOtp = false;
    bool hasPasskey = false;
    bool operator==(const DuplicateEntry&) const = default;
};

struct DuplicateGroup {
    QString key;
    QList<DuplicateEntry> entries;
    bool operator==(const DuplicateGroup&) const = default;
};

struct MergeSummary {
    quint32 added = 0, updated = 0, deleted = 0, conflicts = 0;
    QByteArray bytes;
    bool operator==(const MergeSummary&) const = default;
};

struct ImportSummary {
    QString format;
    quint32 folders = 0, entries = 0, withPassword = 0, withOtp = 0, withPasskey = 0;
    bool operator==(const ImportSummary&) const = default;
};

struct ImportMergeConflict {
    QString title, url, username, storedTitle;
    bool operator==(const ImportMergeConflict&) const = default;
};

struct ImportMergeSummary {
    QString format;
    quint32 added = 0, skipped = 0;
    QList<ImportMergeConflict> conflicts;
    bool operator==(const ImportMergeSummary&) const = default;
};

// Encoders (append to the writer) and decoders (read one value), for every record.
void encode(WireWriter& w, const SessionState& v);
void encode(WireWriter& w, const EntrySummary& v);
void encode(WireWriter& w, const EntryField& v);
void encode(WireWriter& w, const EntryDetail& v);
void encode(WireWriter& w, const EntryInput& v);
void encode(WireWriter& w, const MergeSelection& v);
void encode(WireWriter& w, const OtpStatus& v);
void encode(WireWriter& w, const DuplicateEntry& v);
void encode(WireWriter& w, const DuplicateGroup& v);
void encode(WireWriter& w, const MergeSummary& v);
void encode(WireWriter& w, const ImportSummary& v);
void encode(WireWriter& w, const ImportMergeConflict& v);
void encode(WireWriter& w, const ImportMergeSummary& v);

template <typename T>
T decode(WireReader& r);
template <>
SessionState decode<SessionState>(WireReader& r);
template <>
EntrySummary decode<EntrySummary>(WireReader& r);
template <>
EntryField decode<EntryField>(WireReader& r);
template <>
EntryDetail decode<EntryDetail>(WireReader& r);
template <>
EntryInput decode<EntryInput>(WireReader& r);
template <>
MergeSelection decode<MergeSelection>(WireReader& r);
template <>
OtpStatus decode<OtpStatus>(WireReader& r);
template <>
DuplicateEntry decode<DuplicateEntry>(WireReader& r);
template <>
DuplicateGroup decode<DuplicateGroup>(WireReader& r);
template <>
MergeSummary decode<MergeSummary>(WireReader& r);
template <>
ImportSummary decode<ImportSummary>(WireReader& r);
template <>
ImportMergeConflict decode<ImportMergeConflict>(WireReader& r);
template <>
ImportMergeSummary decode<ImportMergeSummary>(WireReader& r);

template <typename T>
void encodeList(WireWriter& w, const QList<T>& list) {
    w.writeLength(list.size());
    for (const T& item : list) encode(w, item);
}

template <typename T>
QList<T> decodeList(WireReader& r) {
    const qsizetype count = r.readCount();
    QList<T> list;
    list.reserve(count);
    for (qsizetype i = 0; i < count; ++i) list << decode<T>(r);
    return list;
}

size_t qHash(const SessionState& v, size_t seed = 0);
size_t qHash(const EntrySummary& v, size_t seed = 0);
size_t qHash(const EntryField& v, size_t seed = 0);
size_t qHash(const EntryDetail& v, size_t seed = 0);
size_t qHash(const EntryInput& v, size_t seed = 0);
size_t qHash(const MergeSelection& v, size_t seed = 0);
size_t qHash(const OtpStatus& v, size_t seed = 0);
size_t qHash(const DuplicateEntry& v, size_t seed = 0);
size_t qHash(const DuplicateGroup& v, size_t seed = 0);
size_t qHash(const MergeSummary& v, size_t seed = 0);
size_t qHash(const ImportSummary& v, size_t seed = 0);
size_t qHash(const ImportMergeConflict& v, size_t seed = 0);
size_t qHash(const ImportMergeSummary& v, size_t seed = 0);

}  // namespace tessarn::app
