#pragma once
// RFC 4180-style CSV reader: comma separator, double-quote quoting with "" for a quote, records
// ended by LF, CR or CRLF, quoted cells may span lines, records of any length, cells kept exactly
// as read. A UTF-8 byte-order mark at the start is skipped; blank lines hold no record.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarn::core::imports::detail {

class CsvReader {
public:
    enum class Status { Record, Error, End };

    explicit CsvReader(std::string_view text);

    // Reads the next record into `cells`; `line` is the 1-based line it starts on. On Error,
    // `error` holds a message that never quotes the input, and reading can go on.
    Status next(std::vector<std::string>& cells, std::size_t& line, std::string& error);

private:
    void newline_at(std::size_t& pos);

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
};

}  // namespace tessarn::core::imports::detail
