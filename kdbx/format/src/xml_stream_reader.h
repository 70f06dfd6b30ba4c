#pragma once
// A streaming reader for the XML documents of KDBX files: XML 1.0 in UTF-8, without namespace
// processing and without document type definitions. It is fed the document piece by piece and
// reports elements and text as they complete; only an unfinished piece of markup is kept between
// pieces, and every buffer that holds document bytes is wiped when it is freed or reused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "detail.h"

namespace tessarn::kdbx::format::detail {

struct XmlAttribute {
    std::string_view name;
    std::string_view value;  // normalised: references replaced, literal tab/LF/CR as spaces
};

// What to do with the text directly inside the element just started.
enum class XmlNext : std::uint8_t { Stop, SkipText, ReportText };

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual XmlNext start_element(std::string_view name,
                                  std::span<const XmlAttribute> attributes) = 0;
    // false stops the reader (the handler keeps its own reason).
    virtual bool end_element(std::string_view name) = 0;
    // A piece of the open element's text; one text may come in several pieces.
    virtual bool characters(std::string_view piece) = 0;
};

class XmlReader {
public:
    // Markup (a tag with its attributes, comment, processing instruction, declaration or
    // reference) longer than max_markup bytes is refused; text has no bound.
    XmlReader(XmlHandler& handler, std::size_t max_markup);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    FormatResult<void> feed(const char* data, std::size_t n);
    FormatResult<void> finish();
    const XmlScanWork& work() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

}  // namespace tessarn::kdbx::format::detail
