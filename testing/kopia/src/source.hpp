#pragma once
// Snapshot sources (user, host, path) and how the engine reads them from
// the command line.
#include <optional>
#include <string>

namespace kopia_fake {

struct SourceInfo {
  std::string host;
  std::string user;
  std::string path;

  // "user@host:path", "user@host" without a path, "(global)" when empty.
  std::string text() const;
};

// As the engine's source parser: "(global)"; text with an "@" after its
// first character and a ":" after that is user@host:path, taken as it is;
// text with an "@" and no ":" is user@host (a trailing "@" fails with
// "invalid hostname in ..."); anything else is a local path, made absolute
// and clean, under the given host and user. Ends the process with the
// engine's message, prefixed with `context`, when the text cannot be read.
SourceInfo parse_source_info(const std::string& text, const std::string& host, const std::string& user,
                             const std::string& context);

// Go's %q of a text, quotation marks included.
std::string go_quote(const std::string& text);

}  // namespace kopia_fake
