#include "imports/common.h"

#include "tessarn/core/otp.h"

namespace tessarn::core::imports::detail {

Entry new_entry() {
    Entry e;
    e.id = EntryId::new_v4();
    e.created = Time::now();
    e.modified = e.created;
    return e;
}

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
