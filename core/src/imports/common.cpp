/*
 * Gives importers fresh entry identifiers and blank timestamped entries. It also files
 * one-time-code text either as a parsed canonical URI or unchanged, counting each outcome in the
 * report.
 */
#include "imports/common.h"

#include <algorithm>

#include "tessarn/core/otp.h"

namespace tessarn::core::imports::detail {

EntryId IdPool::next() { return EntryId::new_v4(); }

Entry new_entry(IdPool& ids) {
    // Designated initialisation keeps the default identifier (another RNG read) from being made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    Entry e{.id = ids.next()};
#pragma GCC diagnostic pop
    // One clock read serves both times, so a new entry's created and modified times are equal.
    e.created = Time::now();
    e.modified = e.created;
    return e;
}

// Both outcomes store a protected field. The result is nullopt on success, otherwise the parse
// error text.
std::optional<std::string> store_otp(Entry& entry, std::string_view text, ImportReport& report) {
    auto parsed = OtpSecret::parse(text);
    if (parsed) {
        entry.fields[kOtpField] = FieldValue::protect(parsed->to_uri());
        ++report.with_otp;
        return std::nullopt;
    }
    entry.fields[kOtpUnparsedField] = FieldValue::protect(std::string(text));
    ++report.unparsed_otp;
    return parsed.error().message();
}

}  // namespace tessarn::core::imports::detail
