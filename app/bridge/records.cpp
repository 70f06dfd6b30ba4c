#include "records.h"

namespace tessarn::app {

namespace {

// XOR of the fields' hashes.
size_t h(size_t seed) { return seed; }
template <typename T, typename... Rest>
size_t h(size_t seed, const T& first, const Rest&... rest) {
    using ::qHash;
    return qHash(first, seed) ^ h(seed, rest...);
}

size_t hashOptional(const std::optional<QString>& v, size_t seed) {
    return v ? ::qHash(*v, seed) ^ 1u : 0u;
}

template <typename T>
size_t hashList(const QList<T>& list, size_t seed) {
    size_t out = 0;
    for (const T& item : list) out = out * 31 + qHash(item, seed);
    return out;
}

template <typename T>
void encodeTexts(WireWriter& w, const T& v) {
    w.writeString(v.title);
    w.writeString(v.username);
    w.writeString(v.password);
    w.writeString(v.url);
    w.writeString(v.notes);
    w.writeOptionalString(v.otp);
}

template <typename T>
T decodeTexts(WireReader& r) {
    T v;
    v.title = r.readString();
    v.username = r.readString();
    v.password = r.readString();
    v.url = r.readString();
    v.notes = r.readString();
    v.otp = r.readOptionalString();
    return v;
}

}  // namespace

void encode(WireWriter& w, const SessionState& v) {
    w.writeBool(v.unlocked);
    w.writeOptionalString(v.name);
    w.writeU32(v.entryCount);
}
template <>
SessionState decode<SessionState>(WireReader& r) {
    SessionState v;
    v.unlocked = r.readBool();
    v.name = r.readOptionalString();
    v.entryCount = r.readU32();
    return v;
}

void encode(WireWriter& w, const EntrySummary& v) {
    w.writeString(v.id);
    w.writeString(v.title);
    w.writeString(v.username);
    w.writeString(v.url);
    w.writeBool(v.hasOtp);
    w.writeBool(v.hasPasskey);
}
template <>
EntrySummary decode<EntrySummary>(WireReader& r) {
    EntrySummary v;
    v.id = r.readString();
    v.title = r.readString();
    v.username = r.readString();
    v.url = r.readString();
    v.hasOtp = r.readBool();
    v.hasPasskey = r.readBool();
    return v;
}

void encode(WireWriter& w, const EntryField& v) {
    w.writeString(v.key);
    w.writeString(v.value);
    w.writeBool(v.isProtected);
}
template <>
EntryField decode<EntryField>(WireReader& r) {
    EntryField v;
    v.key = r.readString();
    v.value = r.readString();
    v.isProtected = r.readBool();
    return v;
}

void encode(WireWriter& w, const EntryDetail& v) {
    w.writeString(v.id);
    w.writeString(v.title);
    w.writeString(v.username);
    w.writeString(v.password);
    w.writeString(v.url);
    w.writeString(v.notes);
    w.writeBool(v.hasOtp);
    w.writeBool(v.hasPasskey);
    encodeList(w, v.fields);
    w.writeStringList(v.tags);
    w.writeString(v.created);
    w.writeString(v.modified);
}
template <>
EntryDetail decode<EntryDetail>(WireReader& r) {
    EntryDetail v;
    v.id = r.readString();
    v.title = r.readString();
    v.username = r.readString();
    v.password = r.readString();
    v.url = r.readString();
    v.notes = r.readString();
    v.hasOtp = r.readBool();
    v.hasPasskey = r.readBool();
    v.fields = decodeList<EntryField>(r);
    v.tags = r.readStringList();
    v.created = r.readString();
    v.modified = r.readString();
    return v;
}

void encode(WireWriter& w, const EntryInput& v) { encodeTexts(w, v); }
template <>
EntryInput decode<EntryInput>(WireReader& r) {
    return decodeTexts<EntryInput>(r);
}

void encode(WireWriter& w, const MergeSelection& v) { encodeTexts(w, v); }
template <>
MergeSelection decode<MergeSelection>(WireReader& r) {
    return decodeTexts<MergeSelection>(r);
}

void encode(WireWriter& w, const OtpStatus& v) {
    w.writeString(v.code);
    w.writeU32(v.secondsRemaining);
    w.writeU32(v.period);
}
template <>
OtpStatus decode<OtpStatus>(WireReader& r) {
    OtpStatus v;
    v.code = r.readString();
    v.secondsRemaining = r.readU32();
    v.period = r.readU32();
    return v;
}

void encode(WireWriter& w, const DuplicateEntry& v) {
    w.writeString(v.id);
    w.writeString(v.title);
    w.writeString(v.username);
    w.writeString(v.password);
    w.writeString(v.url);
    w.writeString(v.notes);
    w.writeI64(v.modified);
    w.writeBool(v.hasOtp);
    w.writeBool(v.hasPasskey);
}
template <>
DuplicateEntry decode<DuplicateEntry>(WireReader& r) {
    DuplicateEntry v;
    v.id = r.readString();
    v.title = r.readString();
    v.username = r.readString();
    v.password = r.readString();
    v.url = r.readString();
    v.notes = r.readString();
    v.modified = r.readI64();
    v.hasOtp = r.readBool();
    v.hasPasskey = r.readBool();
    return v;
}

void encode(WireWriter& w, const DuplicateGroup& v) {
    w.writeString(v.key);
    encodeList(w, v.entries);
}
template <>
DuplicateGroup decode<DuplicateGroup>(WireReader& r) {
    DuplicateGroup v;
    v.key = r.readString();
    v.entries = decodeList<DuplicateEntry>(r);
    return v;
}

void encode(WireWriter& w, const MergeSummary& v) {
    w.writeU32(v.added);
    w.writeU32(v.updated);
    w.writeU32(v.deleted);
    w.writeU32(v.conflicts);
    w.writeBytes(v.bytes);
}
template <>
MergeSummary decode<MergeSummary>(WireReader& r) {
    MergeSummary v;
    v.added = r.readU32();
    v.updated = r.readU32();
    v.deleted = r.readU32();
    v.conflicts = r.readU32();
    v.bytes = r.readBytes();
    return v;
}

void encode(WireWriter& w, const ImportSummary& v) {
    w.writeString(v.format);
    w.writeU32(v.folders);
    w.writeU32(v.entries);
    w.writeU32(v.withPassword);
    w.writeU32(v.withOtp);
    w.writeU32(v.withPasskey);
}
template <>
ImportSummary decode<ImportSummary>(WireReader& r) {
    ImportSummary v;
    v.format = r.readString();
    v.folders = r.readU32();
    v.entries = r.readU32();
    v.withPassword = r.readU32();
    v.withOtp = r.readU32();
    v.withPasskey = r.readU32();
    return v;
}

void encode(WireWriter& w, const ImportMergeConflict& v) {
    w.writeString(v.title);
    w.writeString(v.url);
    w.writeString(v.username);
    w.writeString(v.storedTitle);
}
template <>
ImportMergeConflict decode<ImportMergeConflict>(WireReader& r) {
    ImportMergeConflict v;
    v.title = r.readString();
    v.url = r.readString();
    v.username = r.readString();
    v.storedTitle = r.readString();
    return v;
}

void encode(WireWriter& w, const ImportMergeSummary& v) {
    w.writeString(v.format);
    w.writeU32(v.added);
    w.writeU32(v.skipped);
    encodeList(w, v.conflicts);
}
template <>
ImportMergeSummary decode<ImportMergeSummary>(WireReader& r) {
    ImportMergeSummary v;
    v.format = r.readString();
    v.added = r.readU32();
    v.skipped = r.readU32();
    v.conflicts = decodeList<ImportMergeConflict>(r);
    return v;
}

size_t qHash(const SessionState& v, size_t seed) {
    return h(seed, v.unlocked, v.entryCount) ^ hashOptional(v.name, seed);
}
size_t qHash(const EntrySummary& v, size_t seed) {
    return h(seed, v.id, v.title, v.username, v.url, v.hasOtp, v.hasPasskey);
}
size_t qHash(const EntryField& v, size_t seed) { return h(seed, v.key, v.value, v.isProtected); }
size_t qHash(const EntryDetail& v, size_t seed) {
    return h(seed, v.id, v.title, v.username, v.password, v.url, v.notes, v.hasOtp, v.hasPasskey,
             v.tags, v.created, v.modified) ^
           hashList(v.fields, seed);
}
size_t qHash(const EntryInput& v, size_t seed) {
    return h(seed, v.title, v.username, v.password, v.url, v.notes) ^ hashOptional(v.otp, seed);
}
size_t qHash(const MergeSelection& v, size_t seed) {
    return h(seed, v.title, v.username, v.password, v.url, v.notes) ^ hashOptional(v.otp, seed);
}
size_t qHash(const OtpStatus& v, size_t seed) {
    return h(seed, v.code, v.secondsRemaining, v.period);
}
size_t qHash(const DuplicateEntry& v, size_t seed) {
    return h(seed, v.id, v.title, v.username, v.password, v.url, v.notes, v.modified, v.hasOtp,
             v.hasPasskey);
}
size_t qHash(const DuplicateGroup& v, size_t seed) {
    return h(seed, v.key) ^ hashList(v.entries, seed);
}
size_t qHash(const MergeSummary& v, size_t seed) {
    return h(seed, v.added, v.updated, v.deleted, v.conflicts, v.bytes);
}
size_t qHash(const ImportSummary& v, size_t seed) {
    return h(seed, v.format, v.folders, v.entries, v.withPassword, v.withOtp, v.withPasskey);
}
size_t qHash(const ImportMergeConflict& v, size_t seed) {
    return h(seed, v.title, v.url, v.username, v.storedTitle);
}
size_t qHash(const ImportMergeSummary& v, size_t seed) {
    return h(seed, v.format, v.added, v.skipped) ^ hashList(v.conflicts, seed);
}

}  // namespace tessarn::app
