#pragma once
// UTF-8 helpers for text that came from outside (paths, process output).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::text {

bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte of the first ill-formed sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
// sequence with U+FFFD (the Unicode "maximal subpart" practice).
std::string utf8_lossy(std::string_view bytes);

// The three below expect valid UTF-8. Given anything else they stay safe and
// treat each ill-formed subpart as one character that is not white space.

// Removes leading and trailing characters with the Unicode White_Space
// property.
std::string trim(std::string_view utf8);

// The fields of `utf8` between runs of White_Space characters, as views into
// it (so a caller can tell where each one lies); none for blank text.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// Full Unicode lower-casing (the root locale's rules, so "İ" becomes two code
// points). Ill-formed input is first read as by utf8_lossy.
std::string lower_case(std::string_view utf8);

// Number of Unicode scalar values in valid UTF-8.
std::size_t code_point_length(std::string_view utf8);

// The first `n` code points of valid UTF-8.
std::string first_code_points(std::string_view utf8, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that ends at a character
// boundary, for fields whose reader limits bytes: cutting by characters
// could leave a text the reader then refuses.
std::string first_bytes_whole(std::string_view utf8, std::size_t max_bytes);

// The bytes as Go's "%q" quotes them, without the surrounding quotes: each
// byte that is not UTF-8 as \xNN, '"' and '\' escaped, printable characters
// as they are (letters, marks, numbers, punctuation, symbols, the ASCII
// space), every other one by its short escape or \xNN, \uNNNN, \UNNNNNNNN.
std::string go_quoted(std::string_view bytes);

// True when the text is `min` to `max` bytes long.
inline bool length_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Offers the lines of `text` (split at "\n", which is not part of a line)
// from the last to the first, until `useful` takes one; nothing when none is
// taken. This is how a program's answer is found below its progress text.
template <class Useful>
auto last_useful_line(std::string_view text, Useful&& useful) -> decltype(useful(text)) {
  while (true) {
    const std::size_t cut = text.rfind('\n');
    if (auto taken = useful(cut == std::string_view::npos ? text : text.substr(cut + 1))) return taken;
    if (cut == std::string_view::npos) return {};
    text = text.substr(0, cut);
  }
}

}  // namespace vyr::text
