#include "imports/common.h"

#include <botan/system_rng.h>

#include <algorithm>

#include "tessarn/core/otp.h"

namespace tessarn::core::imports::detail {

EntryId IdPool::next() {
    if (m_used == m_bytes.size()) {
        Botan::system_rng().randomize(m_bytes.data(), m_bytes.size());
        m_used = 0;
    }
    EntryId::Bytes b;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_used), b.size(), b.begin());
    m_used += b.size();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return EntryId::from_bytes(b);
}

Entry new_entry(IdPool& ids) {
    // Designated initialisation keeps the default identifier (another RNG read) from being made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    Entry e{.id = ids.next()};
#pragma GCC diagnostic pop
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
