/*
 * Builds a JsonNode tree from nlohmann's SAX events while recording where each value sits in the
 * text. parse_json gives the parser two CountingIterators that write the number of characters read
 * into a local counter, and TreeBuilder holds a reference to that counter, so each event can read
 * the current position. TreeBuilder keeps a stack of pointers to the open containers and appends
 * each new value to the innermost one. Past kMaxJsonDepth a single TooDeep node stands for the
 * whole subtree, which is then skipped. On failure only the error position is kept and turned into
 * a line and column.
 */
#include "imports/json_tree.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "imports/text.h"

namespace tessarn::core::imports::detail {

namespace {

// Reports how far the parser has read, so that SAX events get positions.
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
    // Only the current pointer is compared; base and counter do not affect equality.
    bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

private:
    const char* m_p = nullptr;
    const char* m_base = nullptr;
    std::size_t* m_counter = nullptr;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(JsonNode& root, const std::size_t& read) : m_root(root), m_read(read) {}

    // Stays 0 unless parse_error ran.
    std::size_t error_pos = 0;

    bool null() override { return scalar(JsonNode::Kind::Null); }
    bool boolean(bool b) override {
        if (JsonNode* n = scalar_node(JsonNode::Kind::Bool)) n->boolean = b;
        return true;
    }
    bool number_integer(number_integer_t) override { return scalar(JsonNode::Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return scalar(JsonNode::Kind::Number); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(JsonNode::Kind::Number);
    }
    bool string(string_t& s) override {
        if (JsonNode* n = scalar_node(JsonNode::Kind::String)) n->text = std::move(s);
        return true;
    }
    bool binary(binary_t&) override { return scalar(JsonNode::Kind::Null); }
    bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Held until the member's value arrives, where add moves it into the object; keys inside a
        // skipped part are dropped.
        if (m_skip == 0) m_key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_pos = position;
        // Returning false stops the parse at the first error.
        return false;
    }

private:
    // Adds a value at the current place; null while skipping a too-deep part.
    JsonNode* add(JsonNode::Kind kind) {
        if (m_skip > 0) return nullptr;
        JsonNode* node;
        // The first value fills the root itself; strict parsing allows no second top-level value.
        if (m_stack.empty()) {
            node = &m_root;
        } else if (m_stack.back()->kind == JsonNode::Kind::Object) {
            // Members are appended, so a repeated key leaves two members in document order.
            m_stack.back()->members.emplace_back(std::move(m_key), JsonNode{});
            node = &m_stack.back()->members.back().second;
        } else {
            m_stack.back()->items.emplace_back();
            node = &m_stack.back()->items.back();
        }
        node->kind = kind;
        // The counter is just past the token (or one further after a number).
        node->pos = m_read > 0 ? m_read - 1 : 0;
        node->end = m_read;
        return node;
    }
    JsonNode* scalar_node(JsonNode::Kind kind) { return add(kind); }
    bool scalar(JsonNode::Kind kind) {
        add(kind);
        return true;
    }
    bool open(JsonNode::Kind kind) {
        // Once kMaxJsonDepth containers are open, the next one is kept as a TooDeep placeholder.
        // m_skip then counts opens inside it so that each close is matched: with 32 open, an extra
        // '[' sets m_skip to 1, an inner '[' makes it 2, and two closes bring it back to 0.
        if (m_skip > 0 || m_stack.size() >= kMaxJsonDepth) {
            // Only the outermost skipped container leaves a node; everything inside it is left
            // out.
            if (m_skip == 0) add(JsonNode::Kind::TooDeep);
            ++m_skip;
            return true;
        }
        // These pointers stay valid because values are only added to the innermost open container,
        // and no outer container's vector grows while a child is open.
        m_stack.push_back(add(kind));
        return true;
    }
    bool close() {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        // The counter now stands just past the closing bracket.
        m_stack.back()->end = m_read;
        m_stack.pop_back();
        return true;
    }

    JsonNode& m_root;
    const std::size_t& m_read;
    std::vector<JsonNode*> m_stack;
    std::string m_key;
    std::size_t m_skip = 0;
};

}  // namespace

const char* json_kind_name(JsonNode::Kind kind) {
    switch (kind) {
        case JsonNode::Kind::Null: return "null";
        case JsonNode::Kind::Bool: return "boolean";
        case JsonNode::Kind::Number: return "number";
        case JsonNode::Kind::String: return "string";
        case JsonNode::Kind::Array: return "sequence";
        case JsonNode::Kind::Object: return "map";
        case JsonNode::Kind::TooDeep: return "value nested too deeply";
    }
    // Reached only for a value outside the listed kinds.
    return "value";
}

bool parse_json(std::string_view text, JsonNode& root, std::string& error) {
    std::size_t read = 0;
    TreeBuilder builder(root, read);
    const char* base = text.data();
    // Both iterators share the text's start as base, so the counter is an offset from the start of
    // the text.
    CountingIterator first(base, base, &read), last(base + text.size(), base, &read);
    // The strict flag refuses anything but white space after the value, and the last argument
    // keeps comments from being accepted.
    const bool ok = nlohmann::json::sax_parse(first, last, &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (ok) return true;
    // The reader's own message quotes the text it stopped at; only the position is kept.
    const auto at = line_column(text, builder.error_pos > 0 ? builder.error_pos - 1 : 0);
    // A position past the text's size means the parser ran out of input.
    const bool at_end = builder.error_pos > text.size();
    error = std::string(at_end ? "EOF while parsing a value" : "syntax error") + " at line " +
            std::to_string(at.line) + " column " + std::to_string(at.column);
    return false;
}

}  // namespace tessarn::core::imports::detail
