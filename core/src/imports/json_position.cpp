/*
 * Turns a parser error position into a line-and-column message that never quotes the input.
 */
#include "imports/json_position.h"

#include "imports/text.h"

namespace tessarn::core::imports::detail {

std::string syntax_error_text(std::string_view text, std::size_t position) {
    // One is taken off so the column names the last character read.
    const auto at = line_column(text, position > 0 ? position - 1 : 0);
    const bool at_end = position > text.size();
    return std::string(at_end ? "EOF while parsing a value" : "syntax error") + " at line " +
           std::to_string(at.line) + " column " + std::to_string(at.column);
}

}  // namespace tessarn::core::imports::detail
