#include "tessarn/kdbx/format/container.h"

namespace tessarn::kdbx::format {

struct CompositeKey::Impl {
    std::vector<std::uint8_t> parts;
};

CompositeKey::CompositeKey() : m_impl(std::make_unique<Impl>()) {}
CompositeKey::~CompositeKey() = default;
CompositeKey::CompositeKey(CompositeKey&&) noexcept = default;
CompositeKey& CompositeKey::operator=(CompositeKey&&) noexcept = default;

void CompositeKey::add_password(std::string_view) { m_impl->parts.push_back(1); }
FormatResult<void> CompositeKey::add_key_file(std::span<const std::uint8_t>) {
    m_impl->parts.push_back(2);
    return {};
}
bool CompositeKey::empty() const { return m_impl->parts.empty(); }

FormatResult<Opened> read_database(std::span<const std::uint8_t>, const CompositeKey&) {
    return fail(FormatError{FormatError::Kind::Corrupt, "not implemented yet"});
}

FormatResult<Bytes> write_database(const Database&, const CompositeKey&) {
    return fail(FormatError{FormatError::Kind::Corrupt, "not implemented yet"});
}

}  // namespace tessarn::kdbx::format
