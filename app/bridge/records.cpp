/*
 * Hash helpers for the generated records: optionals, lists, and a fold over all of a record's
 * fields.
 */
#include "records.h"

namespace tessarn::app {

namespace {

template <typename T>
size_t hashOne(const T& value, size_t seed) {
    using ::qHash;
    return qHash(value, seed);
}

template <typename T>
size_t hashOne(const std::optional<T>& value, size_t seed) {
    // An empty optional hashes to 0, and a present one has its value's hash XORed with 1.
    return value ? hashOne(*value, seed) ^ 1u : 0u;
}

template <typename T>
size_t hashOne(const QList<T>& list, size_t seed) {
    size_t out = 0;
    // The list hash depends on order, so [a, b] and [b, a] usually hash differently.
    for (const T& item : list) out = out * 31 + hashOne(item, seed);
    return out;
}

// XOR of the fields' hashes.
template <typename... Fields>
size_t hashFields(size_t seed, const Fields&... fields) {
    // The trailing zero lets a record without fields hash to 0.
    return (hashOne(fields, seed) ^ ... ^ size_t{0});
}

}  // namespace

}  // namespace tessarn::app

#include "bridge/records.gen.inc"
