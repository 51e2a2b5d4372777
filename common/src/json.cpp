#include "vyr/common/json.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"

namespace vyr::json {
namespace {

// Writers recurse, so documents nested deeper than this are refused on
// reading rather than allowed to exhaust the stack later. Real records are a
// handful of levels deep.
constexpr std::size_t kMaxDepth = 512;

// Lets the handler know how far the lexer has read: the SAX callbacks carry
// no positions, and a repeated key must be reported where it stands.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *progress_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** progress_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "at line L column C" for a byte offset; the column counts code points.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// End of the JSON number that starts at `i` (already known to be valid).
std::size_t number_end(std::string_view t, std::size_t i) {
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  while (digit(i)) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (digit(i)) ++i;
  }
  return i;
}

class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  // With `item`, the items of the array at the root object's member
  // `member` go to it one by one instead of into the tree.
  StrictBuilder(std::string_view text, const char* const* progress, std::string_view member,
                const std::function<void(Json&)>* item)
      : text_(text), progress_(progress), streamed_member_(member), item_(item) {}
  // With `loose`, each streamed item may repeat keys: its tree keeps each
  // key's first value, and the item's own keys that are repeated, or under
  // which a key is repeated, are handed over with it.
  StrictBuilder(std::string_view text, const char* const* progress, std::string_view member,
                const std::function<void(LooseItem&)>* loose)
      : text_(text), progress_(progress), streamed_member_(member), loose_item_(loose) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail(consumed(), "unexpected binary value"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      if (!in_loose_item()) {
        return fail(key_start(), "duplicate key " + Json(k).dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      // The repeat's value is read into a place of its own and dropped with
      // the item; the item says which of its keys it concerns.
      note_repeated(frames_.size() == 3 ? k : frames_[2].last_key);
      f.slot = &discarded_.emplace_back();
      return true;
    }
    if (frames_.size() == 3) f.last_key = k;
    f.streams_next = (item_ != nullptr || loose_item_ != nullptr) && frames_.size() == 1 && k == streamed_member_;
    auto& members = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), nullptr);
    f.slot = &members.back().second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (root_done_) {
      std::size_t at = root_end_;
      while (at < text_.size() && is_json_space(text_[at])) ++at;
      return fail(at, "unexpected data after the JSON value");
    }
    // The parser refuses a number beyond double's range itself (it would be
    // written back as null); report it where the number starts.
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
      return fail(number_start(), "number out of range");
    }
    // ex.what() is "[json.exception.parse_error.101] parse error at line L,
    // column C: detail; last read: 'token'". Keep only the detail: the echoed
    // token may hold raw bytes, and the position is given our way.
    std::string detail = ex.what();
    const auto colon = detail.find(": ");
    if (colon != std::string::npos) detail.erase(0, colon + 2);
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = detail.find(echo); at != std::string::npos) detail.erase(at, echo.size());
    return fail(position > 0 ? position - 1 : 0, text::utf8_lossy(detail));
  }

  Json& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::unordered_set<std::string> keys;  // objects only
    Json* slot = nullptr;                  // value place for the last key
    std::string last_key;                  // a streamed item's: its key being read
    bool streams_next = false;             // the last key is the streamed member
    bool streamed = false;                 // the streamed array: items go to item_
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*progress_ - text_.data()); }

  // Inside an item of the streamed array, when items may repeat keys: the
  // root object, the array, then the item and what it holds.
  bool in_loose_item() const { return loose_item_ != nullptr && frames_.size() >= 3 && frames_[1].streamed; }
  void note_repeated(const std::string& key) {
    if (std::find(repeated_.begin(), repeated_.end(), key) == repeated_.end()) repeated_.push_back(key);
  }

  // The lexer has just read the key's closing quote; walk back to the quote
  // that opens it (a quote inside a key is preceded by an odd run of
  // backslashes).
  std::size_t key_start() const {
    std::size_t i = consumed() - 1;
    while (i > 0) {
      --i;
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < i && text_[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return i;
  }

  // The lexer may have read one byte past the number; walk back over the
  // characters a number can hold (what precedes a number never is one).
  std::size_t number_start() const {
    std::size_t i = consumed();
    const auto in_number = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    if (i > 0 && !in_number(text_[i - 1])) --i;
    while (i > 0 && in_number(text_[i - 1])) --i;
    return i;
  }

  bool fail(std::size_t offset, const std::string& what) {
    if (!error_) error_ = what + " " + position_text(text_, offset);
    return false;
  }

  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.streamed) {
      pending_ = std::move(v);
      return &pending_;
    }
    if (f.node->is_array()) {
      f.node->get_ref<Json::array_t&>().push_back(std::move(v));
      return &f.node->get_ref<Json::array_t&>().back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    if (frames_.empty()) finish_root();
    hand_over_item();
    return true;
  }

  // A whole item of the streamed array is complete: it goes to item_ and
  // is dropped, so only one item's tree stands at a time.
  void hand_over_item() {
    if (frames_.empty() || !frames_.back().streamed) return;
    if (loose_item_ != nullptr) {
      LooseItem item{std::move(pending_), std::move(repeated_)};
      (*loose_item_)(item);
      repeated_.clear();
      discarded_.clear();
    } else {
      (*item_)(pending_);
    }
    pending_ = nullptr;
  }

  bool open(Json&& container) {
    if (frames_.size() >= kMaxDepth) {
      return fail(consumed() - 1, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // The member's array, or with no member named the root when it is one.
    const bool streams = container.is_array() &&
                         ((frames_.size() == 1 && frames_.back().streams_next) ||
                          (item_ != nullptr && frames_.empty() && streamed_member_.empty()));
    frames_.push_back(Frame{place(std::move(container)), {}, nullptr, {}});
    frames_.back().streamed = streams;
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (frames_.empty()) finish_root();
    hand_over_item();
    return true;
  }

  void finish_root() {
    root_done_ = true;
    if (root_.is_number()) {
      std::size_t start = 0;
      while (start < text_.size() && is_json_space(text_[start])) ++start;
      root_end_ = number_end(text_, start);
    } else {
      root_end_ = consumed();
    }
  }

  std::string_view text_;
  const char* const* progress_;
  Json root_;
  std::vector<Frame> frames_;
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<std::string> error_;
  std::string_view streamed_member_;
  const std::function<void(Json&)>* item_ = nullptr;
  const std::function<void(LooseItem&)>* loose_item_ = nullptr;
  Json pending_;  // the streamed item being built
  std::vector<std::string> repeated_;  // of the item being built
  std::deque<Json> discarded_;         // its repeats' values: stable places while they are read
};

template <class J>
std::string write(const J& value, int indent) {
  // The replace handler keeps dump from throwing on strings that came from
  // outside and are not valid UTF-8.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

template <class Item>
Result<Json, ParseError> parse_with(std::string_view text, std::string_view member, const Item* item) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return err(ParseError{"byte-order mark before the JSON value " + position_text(text, 0)});
  }
  if (const std::size_t bad = text::invalid_utf8_offset(text); bad != std::string_view::npos) {
    return err(ParseError{"text is not valid UTF-8 " + position_text(text, bad)});
  }
  // nlohmann's lexer takes a NUL byte for the end of the input; JSON allows
  // none anywhere (inside a string it would be an unescaped control).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return err(ParseError{"NUL byte in the JSON text " + position_text(text, nul)});
  }
  try {
    const char* progress = text.data();
    StrictBuilder builder(text, &progress, member, item);
    const bool ok = Json::sax_parse(TrackingIterator(text.data(), &progress),
                                    TrackingIterator(text.data() + text.size(), &progress), &builder,
                                    Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || builder.error()) {
      return err(ParseError{builder.error().value_or("invalid JSON text")});
    }
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return err(ParseError{std::string("JSON text could not be read: ") + e.what()});
  }
}

}  // namespace

Result<Json, ParseError> parse_strict(std::string_view text) {
  return parse_with(text, {}, static_cast<const std::function<void(Json&)>*>(nullptr));
}

Result<Json, ParseError> parse_strict_outer(std::string_view text, std::string_view member,
                                            const std::function<void(LooseItem&)>& item) {
  return parse_with(text, member, &item);
}

Result<Json, ParseError> parse_strict_streaming(std::string_view text, std::string_view member,
                                                const std::function<void(Json&)>& item) {
  return parse_with(text, member, &item);
}

Result<Json, ParseError> parse_strict_streaming(std::string_view text, std::string_view member,
                                                const std::function<void(std::size_t)>& count,
                                                const std::function<void(Json&)>& item) {
  std::size_t items = 0;
  const std::function<void(Json&)> counter = [&items](Json&) { ++items; };
  auto counted = parse_with(text, member, &counter);
  if (!counted) return counted;
  count(items);
  return parse_with(text, member, &item);
}

std::string to_file_form(const Json& value) { return write(value, 2); }
std::string to_compact(const Json& value) { return write(value, -1); }
std::string to_file_form(const SortedJson& value) { return write(value, 2); }
std::string to_compact(const SortedJson& value) { return write(value, -1); }

std::optional<std::string> exact_file_form(const SortedJson& value) {
  try {
    return value.dump(2, ' ', false, SortedJson::error_handler_t::strict);
  } catch (const SortedJson::type_error&) {
    return std::nullopt;
  }
}

SortedJson to_value_form(const Json& value) { return SortedJson(value); }

bool is_unsigned(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  // Integers built in memory from signed types are number_integer.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 && static_cast<std::uint64_t>(i) <= max;
  }
  return false;
}

void wipe_texts(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_texts(child);
  }
}

}  // namespace vyr::json
