// The bridge records on the UI side: the core's records with the same fields in the same order,
// generated from the same schema (bridge/schema/bridge.schema, app/bridge/codegen).
// Values are immutable once decoded; equality compares every field, the hash XORs the fields'.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "wire.h"

// The enums of the schema (the error codes), generated like the records.
#include "bridge/enums.gen.h"

// The records, their encoders, decoders and hashes are generated from the bridge schema.
#include "bridge/records.gen.h"

namespace tessarn::app {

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

}  // namespace tessarn::app
