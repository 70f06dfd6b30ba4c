#pragma once
// Positions for nlohmann's SAX parser: the iterator reports how far the parser has read, so that
// events and errors can name a line and column.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace tessarn::core::imports::detail {

class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char* base, std::size_t* counter)
        : m_p(p), m_base(base), m_counter(counter) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        *m_counter = static_cast<std::size_t>(m_p - m_base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

private:
    const char* m_p = nullptr;
    const char* m_base = nullptr;
    std::size_t* m_counter = nullptr;
};

// The reader's own message quotes the text it stopped at; this one gives only the position
// (`position` as the parser reports it: characters read, end of input counting as one more).
std::string syntax_error_text(std::string_view text, std::size_t position);

}  // namespace tessarn::core::imports::detail
