/*
 * Splits CSV text into records, one per call to next, by moving the cursor m_pos through a view of
 * the caller's text, which must outlive the reader. newline_at is the only place that steps over
 * LF, CR or CRLF and counts lines, so m_line stays right across blank lines, record ends and
 * breaks inside quoted cells. A cell is either a quoted run followed by any raw text up to the
 * separator, or raw text up to the next comma or line break.
 */
#include "imports/csv_reader.h"

#include "imports/text.h"

namespace tessarn::core::imports::detail {

CsvReader::CsvReader(std::string_view text) : m_text(text) {
    if (m_text.starts_with(kUtf8Bom)) m_pos = kUtf8Bom.size();
}

// Consumes one line break (CRLF counts once) at `pos`.
void CsvReader::newline_at(std::size_t& pos) {
    // Expects pos < size. For CRLF this step moves past the CR and the next one past the LF, so
    // the pair raises m_line once.
    if (m_text[pos] == '\r' && pos + 1 < m_text.size() && m_text[pos + 1] == '\n') ++pos;
    ++pos;
    ++m_line;
}

CsvReader::Status CsvReader::next(std::vector<std::string>& cells, std::size_t& line,
                                  std::string& error) {
    cells.clear();
    const std::size_t n = m_text.size();
    // Blank lines separate nothing.
    while (m_pos < n && (m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) newline_at(m_pos);
    // The line breaks skipped above still raised m_line, so a record after two blank lines reports
    // its real line.
    if (m_pos >= n) return Status::End;
    // Taken before any cell is read, so a record whose quoted cell spans lines reports the line it
    // starts on.
    line = m_line;

    std::string cell;
    while (true) {
        cell.clear();
        if (m_pos < n && m_text[m_pos] == '"') {
            ++m_pos;
            bool closed = false;
            while (m_pos < n) {
                const std::size_t quote = m_text.find_first_of("\"\r\n", m_pos);
                if (quote == std::string_view::npos) {
                    cell.append(m_text.substr(m_pos));
                    m_pos = n;
                    break;
                }
                cell.append(m_text.substr(m_pos, quote - m_pos));
                m_pos = quote;
                if (m_text[m_pos] == '"') {
                    // A doubled quote stands for one quote, so "a""b" reads as a"b.
                    if (m_pos + 1 < n && m_text[m_pos + 1] == '"') {
                        cell += '"';
                        m_pos += 2;
                        continue;
                    }
                    ++m_pos;
                    closed = true;
                    break;
                }
                // A line break inside quotes is part of the cell, as written.
                const std::size_t from = m_pos;
                newline_at(m_pos);
                cell.append(m_text.substr(from, m_pos - from));
            }
            // m_pos is at the end of the text here, so the next call returns End.
            if (!closed) {
                error = "quoted cell starting on line " + std::to_string(line) +
                        " is not closed before the end of the file";
                return Status::Error;
            }
            // Text between a closing quote and the next separator is kept as it stands.
            const std::size_t stop = m_text.find_first_of(",\r\n", m_pos);
            const std::size_t end = stop == std::string_view::npos ? n : stop;
            // For example "ab"cd, reads as abcd.
            cell.append(m_text.substr(m_pos, end - m_pos));
            m_pos = end;
        } else {
            const std::size_t stop = m_text.find_first_of(",\r\n", m_pos);
            const std::size_t end = stop == std::string_view::npos ? n : stop;
            cell.append(m_text.substr(m_pos, end - m_pos));
            m_pos = end;
        }
        cells.push_back(cell);
        if (m_pos >= n) return Status::Record;
        // After a comma another cell is always read, so "a,\n" gives the cells a and an empty one.
        if (m_text[m_pos] == ',') {
            ++m_pos;
            continue;
        }
        newline_at(m_pos);
        return Status::Record;
    }
}

}  // namespace tessarn::core::imports::detail
