#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// Member names of a conversation bundle: the cleaning that the writer applies and the reader
// insists on, the writer's collision rule and its MIME table.
namespace ferrylo::storage {

// A safe relative path: '\' and '/' separate pieces; in each, control characters become '_',
// then it is trimmed of white space and
// cleaned by sanitize_file_name, again and again until it stays the same, and dropped when that
// leaves nothing, "." or ".."; the rest is joined with '/'. Never empty ("item" when nothing is
// left), never absolute, never with an empty, "." or ".." piece, and a fixed point of itself.
std::string sanitize_bundle_path(std::string_view text);

// One piece of a member name cleaned as sanitize_bundle_path cleans each piece; empty when
// nothing usable is left.
std::string clean_bundle_path_piece(std::string_view piece);

// `name` itself when `used` lacks it, else the first free "{stem}-{n}.{ext}" (or "{stem}-{n}")
// for n = 2, 3, ..., the extension being what follows the last '.' of the final piece unless
// that '.' is its first or last character. The name taken is added to `used`.
std::string unique_bundle_member_name(const std::string& name, std::set<std::string>& used);

// The MIME type of a staged file by the extension of its name (ASCII case ignored): none when
// the name has no extension, "application/octet-stream" for one the table does not know.
std::optional<std::string> bundle_mime_type_for_file_name(std::string_view file_name);

}  // namespace ferrylo::storage
