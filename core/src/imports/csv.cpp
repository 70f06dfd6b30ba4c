// CSV exports with a header row: columns are recognised by their header text.
#include <array>
#include <unordered_set>

#include "imports/common.h"
#include "imports/csv_reader.h"
#include "imports/groups.h"
#include "imports/text.h"
#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {

namespace {

using detail::ascii_lower;

// The values index the `columns` array, and RoleCount is its size.
enum Role : std::size_t { Title, User, Password, Url, Notes, Otp, Favourite, Folder, RoleCount };

bool has(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// `h` is already trimmed and lower-cased. Substring tests let one header fill several roles: "user
// password" matches both User and Password, while "one-time password" matches only Otp.
bool matches(Role role, std::string_view h) {
    switch (role) {
        case Title: return h == "name" || h == "title";
        case User: return has(h, "user") || has(h, "email") || h == "login";
        case Password: return has(h, "password") && !has(h, "one-time");
        case Url: return h == "url" || has(h, "website") || has(h, "web site") || h == "site";
        case Notes: return has(h, "note") || h == "memo" || h == "extra";
        case Otp: return h == "otp" || h == "otpauth" || h == "totp" || has(h, "one-time");
        case Favourite: return has(h, "favorite") || h == "fav" || has(h, "starred");
        case Folder: return h == "folder" || has(h, "group") || h == "category" || h == "grouping";
        case RoleCount: break;
    }
    return false;
}

// Trimmed and case-blind; empty or any other text gives false.
bool is_favourite(std::string_view value) {
    const std::string v = ascii_lower(detail::trim(value));
    return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true" || v == "starred" ||
           v == "favorite";
}

// The host part of a URL, as a title: between "://" and the next "/", nothing normalised.
std::string title_from_url(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        rest = url.substr(scheme + 3);
        if (const auto next = rest.find("://"); next != std::string_view::npos)
            rest = rest.substr(0, next);
    }
    return std::string(rest.substr(0, rest.find('/')));
}

// Only a backslash followed by 'n' becomes a line feed; every other backslash is kept. So the
// three characters `\\n` become a backslash then a line feed.
std::string unescape_newlines(std::string_view notes) {
    std::string out;
    out.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i] == '\\' && i + 1 < notes.size() && notes[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += notes[i];
        }
    }
    return out;
}

// True for a row with no cells.
bool all_blank(const std::vector<std::string>& cells) {
    for (const auto& c : cells)
        if (!detail::trim(c).empty()) return false;
    return true;
}

std::string row_text(std::size_t row) { return "row " + std::to_string(row); }

}  // namespace

// The first record is the header, and each role takes the first column whose header matches it.
// Empty input leaves every column unset, so it fails the username and password check below.
Result<Imported> import_csv(std::string_view text, const std::string& vault_name) {
    detail::CsvReader reader(text);
    std::vector<std::string> cells;
    std::size_t line = 0;
    std::string error;

    std::array<std::optional<std::size_t>, RoleCount> columns;
    std::size_t header_line = 1;
    switch (reader.next(cells, line, error)) {
        case detail::CsvReader::Status::Error: return fail(Error::import_parse(error));
        case detail::CsvReader::Status::End: break;
        case detail::CsvReader::Status::Record:
            header_line = line;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const std::string h = ascii_lower(detail::trim(cells[i]));
                for (std::size_t r = 0; r < RoleCount; ++r)
                    if (!columns[r] && matches(static_cast<Role>(r), h)) columns[r] = i;
            }
            break;
    }
    // A username or password column is required; all other roles are optional.
    if (!columns[User] && !columns[Password])
        return fail(Error::import_parse("no username or password column found in CSV headers"));

    Imported out{Vault::create(vault_name), {}};
    ImportReport& report = out.report;
    report.format = "csv";
    detail::IdPool ids;
    detail::GroupTree tree(out.vault, ids);
    std::unordered_set<std::string> met_paths;
    std::vector<std::size_t> index_path;

    while (true) {
        const auto status = reader.next(cells, line, error);
        if (status == detail::CsvReader::Status::End) break;
        // Rows are numbered by the file line they start on, the header being line 1.
        const std::size_t row = line - header_line + 1;
        // A malformed row is reported and skipped, and reading goes on with the next record.
        if (status == detail::CsvReader::Status::Error) {
            report.issues.emplace_back("(malformed row)", row_text(row) + ": csv parse: " + error);
            continue;
        }
        // A missing column, or a row shorter than that column's index, reads as empty.
        auto value = [&](Role role) -> std::string_view {
            const auto& col = columns[role];
            if (!col || *col >= cells.size()) return {};
            return cells[*col];
        };
        const std::string_view title_v = value(Title), user_v = value(User),
                               pass_v = value(Password), url_v = value(Url);

        // The title column wins. Otherwise a row with a username or password takes the URL's host,
        // or the username when there is no URL, and a URL-only row takes the host. Rows with none
        // of the four are dropped, and reported only when some cell is not blank.
        std::string title;
        if (!title_v.empty()) {
            title = title_v;
        } else if (!user_v.empty() || !pass_v.empty()) {
            title = url_v.empty() ? std::string(user_v) : title_from_url(url_v);
        } else if (!url_v.empty()) {
            title = title_from_url(url_v);
        } else {
            if (!all_blank(cells))
                report.issues.emplace_back(
                    "(skipped row)", row_text(row) + ": no title/username/password/url value");
            continue;
        }

        Entry entry = detail::new_entry(ids);
        entry.title = std::move(title);
        entry.username = user_v;
        entry.url = url_v;
        entry.password = pass_v;
        if (!entry.password.empty()) ++report.with_password;
        entry.notes = unescape_newlines(value(Notes));

        if (const auto otp_v = value(Otp); !otp_v.empty()) {
            if (auto err = detail::store_otp(entry, otp_v, report))
                report.issues.emplace_back(entry.title, row_text(row) + ": " + *err);
        }
        if (is_favourite(value(Favourite))) entry.tags.emplace_back("favorite");

        // The folder cell is split into path pieces, capped at the maximum depth.
        bool cut = false;
        auto pieces = detail::bound_depth(detail::split_path(value(Folder)), cut);
        if (cut)
            report.issues.emplace_back(
                entry.title,
                row_text(row) + ": folder path deeper than " + std::to_string(kMaxGroupDepth) +
                    " levels; the deeper levels were kept in the name of the last one");
        if (pieces.empty()) {
            out.vault.root.entries.push_back(std::move(entry));
        } else {
            // The pieces are joined with '/' as a set key. A path counts as a folder only the
            // first time it is met, and only if the tree did not already hold it, which is why
            // exists() is called before walk() creates it.
            std::string normalised = pieces.front();
            for (std::size_t i = 1; i < pieces.size(); ++i) (normalised += '/') += pieces[i];
            if (met_paths.insert(std::move(normalised)).second && !tree.exists(pieces))
                ++report.folders;
            tree.walk(pieces, index_path);
            tree.at(index_path).entries.push_back(std::move(entry));
        }
        ++report.entries;
    }
    return out;
}

}  // namespace tessarn::core::imports
