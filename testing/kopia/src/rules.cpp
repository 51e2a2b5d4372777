/*
 * Delays or fails a call by matching its leading command words against a file of JSON lines. Rules
 * are read and checked one at a time, and the first match settles the outcome, so later lines are
 * not even parsed. A match with only a delay lets the call go on after the sleep.
 */
#include "rules.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.hpp"

namespace kopia_fake {
namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The words before the first flag.
std::vector<std::string> command_words(int argc, char** argv) {
  std::vector<std::string> words;
  // Words after a flag don't count: "snapshot create --json /x" gives "snapshot" and "create".
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) words.emplace_back(argv[i]);
  return words;
}

bool begins_with(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  // A rule whose words are blank matches no call instead of every call. Words are compared whole,
  // so "snap" does not match "snapshot".
  if (prefix.empty() || prefix.size() > words.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (words[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<int> apply_rules(int argc, char** argv) {
  const char* path = std::getenv("VYR_FAKE_KOPIA_RULES");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path);
  if (!in) fail_message("kopia: error: cannot read rules file");
  const auto words = command_words(argc, argv);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With exceptions off, bad JSON yields a discarded value that is not an object, so it ends in
    // the same message as a missing "words".
    auto rule = nlohmann::json::parse(line, nullptr, false);
    const auto where = "kopia: error: rules line " + std::to_string(number);
    if (!rule.is_object() || !rule.contains("words") || !rule["words"].is_string()) {
      fail_message(where + " needs \"words\" as text");
    }
    if (!begins_with(words, split_words(rule["words"].get<std::string>()))) continue;
    if (rule.contains("delayMs")) {
      // The test refuses negative and fractional numbers. Since it runs after the match, a bad
      // delay goes unnoticed in a rule that does not apply.
      if (!rule["delayMs"].is_number_unsigned()) fail_message(where + ": delayMs must be a whole number");
      std::this_thread::sleep_for(std::chrono::milliseconds(rule["delayMs"].get<std::uint64_t>()));
    }
    if (rule.contains("stderr")) {
      if (!rule["stderr"].is_string()) fail_message(where + ": stderr must be text");
      print_err(rule["stderr"].get<std::string>() + "\n");
      return 1;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kopia_fake
