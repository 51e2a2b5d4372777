// Scripted answers, the invocation log and the parser's refusals.
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace kopia_test {
namespace {

using nlohmann::json;

// Points each run at a script and a log inside a fresh temporary folder. dir must stay declared
// first, because members are initialised in order and both paths are built from it. Neither file
// exists until a test or a run creates it.
class KopiaScripted : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path script = dir / "script.jsonl";
  fs::path log = dir / "log.jsonl";
  Env env() const {
    return {{"VYR_FAKE_KOPIA_SCRIPT", script.string()}, {"VYR_FAKE_KOPIA_LOG", log.string()}};
  }
};

TEST_F(KopiaScripted, LinesAreConsumedInOrderThenTheEngineAnswers) {
  // Five lines but three answers: the empty line and the one of spaces are passed over without
  // using up a run.
  write_file(script,
             "{\"exit\":1,\"stdout\":\"first\\n\"}\n"
             "\n"
             "   \n"
             "{\"stdout\":\"second\"}\n"
             "{}\n");
  Outcome a = run({"snapshot", "list", "--json"}, env());
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.out, "first\n");
  EXPECT_EQ(a.err, "");
  Outcome b = run({"anything", "--at-all"}, env());  // scripted: arguments are not checked
  EXPECT_EQ(b.code, 0);
  EXPECT_EQ(b.out, "second");
  // An empty object is a full answer: exit code 0 and no output.
  Outcome c = run({"x"}, env());
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "");
  // The position counts answers taken, not lines of the file, so it is 3 although the last answer
  // stands on the fifth line.
  EXPECT_EQ(read_file(dir / "script.jsonl.pos"), "3\n");

  // Exhausted: the engine itself answers.
  Outcome d = run({"--version"}, env());
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, "0.23.1 build: 5e0a4e1c57d3b0d7d4a1b2c3e4f5061728394a5b from: kopia/kopia\n");
  // The parser is back in charge here: an unknown flag is refused, while "--at-all" passed above
  // under a scripted answer.
  Outcome e = run({"snapshot", "list", "--name"}, env());
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "kopia: error: unknown long flag '--name', try --help\n");
}

TEST_F(KopiaScripted, StandardErrorCarriesRawBytesInEitherAlphabet) {
  // Reference encodings from Python's base64 module.
  write_file(script,
             "{\"exit\":1,\"stderrBase64\":\"//4AgCBiYWQNCmxhc3QK\"}\n"
             "{\"exit\":1,\"stderrBase64\":\"__4AgCBiYWQNCmxhc3QK\"}\n"
             "{\"stderrBase64\":\"not base64!\"}\n");
  // The explicit length of 15 is needed because the text contains a NUL; without it the string
  // would end after two bytes.
  const std::string expected("\xff\xfe\x00\x80 bad\r\nlast\n", 15);
  for (int i = 0; i < 2; ++i) {
    Outcome r = run({}, env());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
  }
  // The line sets no exit code, yet the run fails, and the message names the field that could not
  // be decoded.
  Outcome bad = run({}, env());
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("stderrBase64"), std::string::npos);
}

TEST_F(KopiaScripted, MalformedLinesFailAndCount) {
  // Four ways to be malformed: not JSON, an exit code given as a string, an array instead of an
  // object, and an exit code of 300, above the 255 a process can report.
  write_file(script, "not json\n{\"exit\":\"1\"}\n[1]\n{\"exit\":300}\n{\"stdout\":\"ok\"}\n");
  for (int i = 0; i < 4; ++i) {
    Outcome r = run({}, env());
    EXPECT_EQ(r.code, 1) << "line " << i + 1;
    EXPECT_NE(r.err.find("script line"), std::string::npos) << r.err;
  }
  // The fifth run gets the fifth line, which shows that each malformed line was used up by the run
  // that failed on it.
  EXPECT_EQ(run({}, env()).out, "ok");
}

TEST_F(KopiaScripted, DelayComesBeforeAnyOutput) {
  write_file(script, "{\"delayMs\":400,\"stdout\":\"late\"}\n");
  // The clock starts before the process does, so start-up time can only lengthen the measurement.
  // Only the lower bound is checked, which keeps a slow machine from failing the test.
  auto start = std::chrono::steady_clock::now();
  Outcome r = run({}, env());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "late");
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

// Rules match whole leading command words, apply on every matching run, and
// either only delay (the engine then answers) or fail with their line.
TEST_F(KopiaScripted, RulesDelayOrFailRunsByCommandWords) {
  const fs::path rules = dir / "rules.jsonl";
  // "snapshot verify" matches both rules, and the test expects the failing one to decide its
  // result; "snapshot list" matches only the delay.
  write_file(rules,
             "{\"words\":\"snapshot verify\",\"stderr\":\"ERROR injected failure\"}\n"
             "\n"
             "{\"words\":\"snapshot\",\"delayMs\":300}\n");
  const Env with_rules = {{"VYR_FAKE_KOPIA_RULES", rules.string()}};
  // The second round shows that a rule is not used up by matching, unlike a script line.
  for (int round = 0; round < 2; ++round) {
    Outcome failed = run({"snapshot", "verify", "--json"}, with_rules);
    EXPECT_EQ(failed.code, 1);
    // The rule's text has no newline; the run adds one.
    EXPECT_EQ(failed.err, "ERROR injected failure\n");
  }
  auto start = std::chrono::steady_clock::now();
  // The configuration file does not exist, so the engine's own "not connected" error proves that
  // the run went on to the engine after the delay.
  Outcome slow = run({"snapshot", "list", "--json", "--config-file=" + (dir / "none.config").string()}, with_rules);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_NE(slow.err.find("repository is not connected"), std::string::npos) << slow.err;
  // "snapshots" is not the word "snapshot"; the version flag has no words.
  // A failing rule shows a miss without timing a run on a loaded machine.
  write_file(rules, "{\"words\":\"snapshot\",\"stderr\":\"ERROR injected failure\"}\n");
  Outcome version = run({"--version"}, with_rules);
  EXPECT_EQ(version.code, 0);
  Outcome other = run({"snapshots", "list"}, with_rules);
  // Only the absence of the injected text matters here; how the engine answers "snapshots" is left
  // open.
  EXPECT_EQ(other.err.find("injected failure"), std::string::npos) << other.err;

  // A rule without words is an error and fails the run, rather than matching every command or
  // none.
  write_file(rules, "{\"delayMs\":1}\n");
  Outcome broken = run({"snapshot", "list"}, with_rules);
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("rules line 1"), std::string::npos);
}

TEST_F(KopiaScripted, ParallelInvocationsTakeDistinctLines) {
  constexpr int kRuns = 12;
  std::string text;
  for (int i = 0; i < kRuns; ++i) text += "{\"stdout\":\"" + std::to_string(i) + "\"}\n";
  write_file(script, text);

  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> outs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] { outs[i] = run({"n", std::to_string(i)}, env()).out; });
  }
  for (auto& t : threads) t.join();
  // Two runs that took the same line would give equal output and leave fewer than 12 distinct
  // values.
  std::set<std::string> seen(outs.begin(), outs.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRuns));
  // "0" sorts first among "0" to "11", and an empty output would sort before it, so this also
  // catches a run that printed nothing.
  EXPECT_EQ(*seen.begin(), "0");

  // Every invocation left one whole log line.
  std::istringstream lines(read_file(log));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Records mixed together by parallel writers would not parse, and lost ones would show in the
    // count below.
    EXPECT_TRUE(json::accept(line)) << line;
    ++count;
  }
  EXPECT_EQ(count, kRuns);
}

TEST_F(KopiaScripted, LogRecordsArgumentsAndEngineVariablesOnly) {
  write_file(script, "{}\n");
  // The variables added here go to the first run only. The two names starting with X contain the
  // expected prefixes but do not begin with them, so a substring match would let them into the
  // log.
  Env e = env();
  e.push_back({"KOPIA_PASSWORD", "correct horse \"battery\""});
  e.push_back({"AWS_ACCESS_KEY_ID", "AKIA1"});
  e.push_back({"AWS_SECRET_ACCESS_KEY", "s3cr3t"});
  e.push_back({"KOPIA_DIFF", "cmp"});
  e.push_back({"KOPIA_LOG_DIR", "/tmp/logs"});
  e.push_back({"XKOPIA_OTHER", "no"});
  e.push_back({"XAWS_ACCESS", "no"});
  run({"repository", "create", "filesystem", "--path=/tmp/a b", "\xff"}, e);  // scripted
  run({"--version"}, env());                                                 // engine

  std::istringstream lines(read_file(log));
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  json a = json::parse(first);
  // The lone byte 0xff is not valid UTF-8 and cannot stand in JSON, so the log holds U+FFFD, the
  // bytes ef bf bd, in its place.
  EXPECT_EQ(a["args"], json({"repository", "create", "filesystem", "--path=/tmp/a b", "\xef\xbf\xbd"}));
  EXPECT_EQ(a["env"]["KOPIA_PASSWORD"], "correct horse \"battery\"");
  EXPECT_EQ(a["env"]["AWS_ACCESS_KEY_ID"], "AKIA1");
  EXPECT_EQ(a["env"]["AWS_SECRET_ACCESS_KEY"], "s3cr3t");
  // Every variable of the engine's own family, so a test sees what reached it.
  EXPECT_EQ(a["env"]["KOPIA_DIFF"], "cmp");
  EXPECT_EQ(a["env"]["KOPIA_LOG_DIR"], "/tmp/logs");
  for (auto& [name, value] : a["env"].items()) {
    EXPECT_TRUE(name.rfind("KOPIA_", 0) == 0 || name.rfind("AWS_", 0) == 0) << name;
  }
  json b = json::parse(second);
  EXPECT_EQ(b["args"], json({"--version"}));
  // Variables that were not passed are left out of the record, not logged with empty values.
  EXPECT_FALSE(b["env"].contains("KOPIA_PASSWORD"));
  EXPECT_FALSE(b["env"].contains("AWS_ACCESS_KEY_ID"));
}

// One command line and the complete standard error it must produce.
struct Refusal {
  std::vector<std::string> args;
  std::string err;
};

TEST(KopiaParser, RefusesWhatTheEngineRefuses) {
  const std::string tail = ", try --help\n";
  // The cases cover unknown flags before and after the command, a wrong or missing command, a
  // missing flag, argument or flag value, and one argument too many.
  const std::vector<Refusal> cases = {
      {{"snapshot", "list", "--json", "--name"}, "kopia: error: unknown long flag '--name'" + tail},
      {{"repository", "create", "filesystem", "--path=/x", "--use-keychain"},
       "kopia: error: unknown long flag '--use-keychain'" + tail},
      {{"snapshot", "list", "--delete"}, "kopia: error: unknown long flag '--delete'" + tail},
      {{"--bogus=1", "snapshot", "list"}, "kopia: error: unknown long flag '--bogus'" + tail},
      {{"snapshot", "list", "-x"}, "kopia: error: unknown short flag '-x'" + tail},
      {{"snapshot", "remove"}, "kopia: error: expected command but got \"remove\"" + tail},
      {{}, "kopia: error: expected command but got nothing" + tail},
      {{"repository", "create", "filesystem"}, "kopia: error: required flag --path not provided" + tail},
      {{"diff", "k1"}, "kopia: error: required argument 'object-path2' not provided" + tail},
      {{"ls", "k1", "k2"}, "kopia: error: unexpected k2" + tail},
      {{"snapshot", "list", "--config-file"}, "kopia: error: expected argument for flag '--config-file'" + tail},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    // Comparing the whole text, not a part of it, also rules out extra lines around the message.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kopia_test
