#pragma once
// A JSON document read through nlohmann's SAX interface into a light tree that keeps every
// member in order (so duplicate keys can be refused) and the byte position of every value (so
// errors can name a line and column without quoting the input).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarn::core::imports::detail {

struct JsonNode {
    enum class Kind { Null, Bool, Number, String, Array, Object, TooDeep };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                                       // String
    std::vector<std::pair<std::string, JsonNode>> members;  // Object, in document order
    std::vector<JsonNode> items;                            // Array
    std::size_t pos = 0;                                    // byte offset of the value
    std::size_t end = 0;                                    // byte offset just past the value
};

// Values nested deeper than this are not kept (they read as TooDeep); no export needs more.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Parses strict JSON (only JSON white space after the value). On failure returns false and sets
// `error` to a message with line and column that does not quote the input.
bool parse_json(std::string_view text, JsonNode& root, std::string& error);

const char* json_kind_name(JsonNode::Kind kind);

}  // namespace tessarn::core::imports::detail
