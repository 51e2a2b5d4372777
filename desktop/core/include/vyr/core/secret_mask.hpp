#pragma once
// Keeping secrets out of the engine's error text.
//
// The engine may echo what it was given: plainly, trimmed as it keeps a
// passphrase, or escaped inside a JSON or Go-quoted string, and a secret
// with line breaks may come back one line at a time. hide_secrets replaces
// every one of those forms with "[hidden]".
#include <string>
#include <string_view>
#include <vector>

namespace vyr::core {

inline constexpr std::string_view kHiddenSecret = "[hidden]";

// `text` with every form of each non-empty secret replaced (longest forms
// first). The forms built on the way are wiped.
std::string hide_secrets(std::string_view text, const std::vector<std::string_view>& secrets);

// The escaped forms, without the surrounding quotes (exposed for tests).
// As the engine's JSON encoder writes a string (HTML-safe escapes on or off).
std::string json_escaped(std::string_view utf8, bool html_safe);
// The Go-quoted form ("%q") is text::go_quoted's.

}  // namespace vyr::core
