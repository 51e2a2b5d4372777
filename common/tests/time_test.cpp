#include "vyr/common/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "reference.hpp"

namespace vyr::time {
namespace {

using std::chrono::nanoseconds;

TimePoint at_ns(std::int64_t ns) { return TimePoint(nanoseconds(ns)); }

// "seconds.nanoseconds" with floored seconds, as GNU date's "%s.%N" prints.
std::string seconds_dot_nanos(Instant t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09d", static_cast<long long>(t.seconds), static_cast<int>(t.nanos));
  return buf;
}

// A signed decimal count of seconds, as GNU date reads "@N".
std::string decimal_seconds(std::int64_t ns) {
  const std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%09llu", ns < 0 ? "-" : "", static_cast<unsigned long long>(mag / 1'000'000'000),
                static_cast<unsigned long long>(mag % 1'000'000'000));
  return buf;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// GNU date's "%s.%N" reading of each text.
std::vector<std::string> gnu_date_seconds(const std::vector<std::string>& texts) {
  std::string cmd;
  for (const auto& t : texts) cmd += "date -u -d '" + t + "' +%s.%N;";
  return lines(testref::run(cmd));
}

TEST(Rfc3339Format, MatchesGnuDate) {
  // Instants as nanoseconds; the ends are TimePoint's whole range.
  const std::vector<std::int64_t> instants = {
      0,
      -1,                                      // 1969-12-31T23:59:59.999999999
      -1'500'000'000,                          // floors to :58 before 1970
      1,
      86'399'000'000'000,
      -86'401'000'000'000,
      -2'208'988'800'000'000'000,              // 1900-01-01, not a leap year
      -8'520'336'000'000'000'000,              // 1700-01-01
      951'782'400'123'000'000,                 // 2000-02-29 (leap by 400)
      1'709'210'096'123'456'000,               // 2024-02-29
      4'107'542'399'000'000'001,               // 2100-02-28T23:59:59, 2100 not leap
      4'107'542'400'000'000'000,               // 2100-03-01
      7'258'118'400'999'999'999,               // 2200-01-01
      std::numeric_limits<std::int64_t>::min(),  // 1677-09-21T00:12:43.145224192
      std::numeric_limits<std::int64_t>::max(),  // 2262-04-11T23:47:16.854775807
  };
  std::string cmd = "for n in";
  for (const std::int64_t ns : instants) cmd += " " + decimal_seconds(ns);
  cmd += "; do date -u -d @$n +%Y-%m-%dT%H:%M:%S.%N; done";
  const auto expected = lines(testref::run(cmd));
  ASSERT_EQ(expected.size(), instants.size());
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const TimePoint t = at_ns(instants[i]);
    const std::string whole = expected[i].substr(0, 19);
    EXPECT_EQ(format_receiver(t), whole + "Z") << instants[i];
    const std::string desktop = format_desktop(t);
    EXPECT_EQ(desktop.substr(0, 19), whole) << instants[i];
    // date prints all nine digits; ours drops trailing zero groups.
    std::string frac = expected[i].substr(20);
    while (frac.size() > 3 && frac.substr(frac.size() - 3) == "000") frac.resize(frac.size() - 3);
    EXPECT_EQ(desktop, whole + (frac == "000" ? "" : "." + frac) + "+00:00") << instants[i];
    // Desktop round trip is exact; the receiver form loses the fraction.
    auto back = parse_rfc3339(desktop);
    ASSERT_TRUE(back.ok()) << desktop << ": " << back.error();
    EXPECT_EQ(*back, Instant(t)) << desktop;
    EXPECT_EQ(to_time_point(*back), t) << desktop;
    EXPECT_EQ(unix_seconds(t), std::stoll(seconds_dot_nanos(t)));
  }
}

TEST(Rfc3339Format, DesktopFractionUsesFewestOf369Digits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {100'000'000, "1970-01-01T00:00:00.100+00:00"},
      {123'000'000, "1970-01-01T00:00:00.123+00:00"},
      {123'400'000, "1970-01-01T00:00:00.123400+00:00"},
      {1'000, "1970-01-01T00:00:00.000001+00:00"},
      {1, "1970-01-01T00:00:00.000000001+00:00"},
      {999'999'999, "1970-01-01T00:00:00.999999999+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(format_desktop(at_ns(ns)), text);
  }
  EXPECT_EQ(format_receiver(at_ns(999'999'999)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_receiver(at_ns(-1)), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339Parse, AgreesWithGnuDate) {
  const std::vector<std::string> texts = {
      "2024-02-29T12:34:56Z",
      "2024-02-29t12:34:56z",
      "2024-02-29 12:34:56Z",
      "2024-02-29T12:34:56.789+05:30",
      "2024-03-01T01:00:00-23:59",
      "2000-01-01T00:00:00+23:59",
      "1999-12-31T23:59:59.5-00:00",
      "1969-12-31T23:59:59.999Z",
      "1900-03-01T00:00:00+01:00",
      "2024-02-29T12:34:56.123456789123456Z",  // digits past nanoseconds dropped
      "1677-09-21T00:12:44Z",
      "2262-04-11T23:47:16.854775807Z",
  };
  const auto expected = gnu_date_seconds(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto r = parse_rfc3339(texts[i]);
    ASSERT_TRUE(r.ok()) << texts[i] << ": " << r.error();
    EXPECT_EQ(seconds_dot_nanos(*r), expected[i]) << texts[i];
  }
}

TEST(Rfc3339Parse, LeapSecondOnlyAt235960Utc) {
  const Instant last = *parse_rfc3339("2016-12-31T23:59:59.999999999Z");
  EXPECT_EQ(*parse_rfc3339("2016-12-31T23:59:60Z"), last);
  EXPECT_EQ(*parse_rfc3339("2016-12-31T23:59:60.5Z"), last);
  EXPECT_EQ(*parse_rfc3339("2017-01-01T00:59:60+01:00"), last);
  EXPECT_EQ(*parse_rfc3339("2016-12-31T18:29:60-05:30"), last);
  EXPECT_LT(last, *parse_rfc3339("2017-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("2016-12-31T23:59:60+01:00").ok());
  EXPECT_FALSE(parse_rfc3339("2016-12-31T12:00:60Z").ok());
}

TEST(Rfc3339Parse, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "2024-02-29",                       // date only
      "2024-02-29T12:34:56",              // missing offset
      "2024-02-29T12:34Z",                // missing seconds
      "2024-2-29T12:34:56Z",              // one-digit month
      "2024-02-9T12:34:56Z",              // one-digit day
      "2024-02-29T1:34:56Z",              // one-digit hour
      "2024-02-29T12:34:5Z",              // one-digit second
      "24-02-29T12:34:56Z",               // two-digit year
      "+2024-02-29T12:34:56Z",            // expanded year
      "2024-02-29T12:34:56+5:30",         // one-digit offset hour
      "2024-02-29T12:34:56+05:3",         // one-digit offset minute
      "2024-02-29T12:34:56+0530",         // offset without colon
      "2024-02-29T12:34:56+05",           // offset without minutes
      "2024-02-29T12:34:56+24:00",        // offset hour out of range
      "2024-02-29T12:34:56+05:60",        // offset minute out of range
      "2024-02-29T12:34:56+05:30:00",     // text after the offset
      "2024-02-29T12:34:56ZZ",
      "2024-02-29T12:34:56.Z",            // fraction without digits
      "2024-02-29T12:34:56,5Z",           // comma fraction
      "2024-02-29x12:34:56Z",             // other separator
      "2024-02-29T12:34:56 Z",
      " 2024-02-29T12:34:56Z",
      "2024-02-29T12:34:56Z ",
      "2024-02-29T12:34:56UTC",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2023-02-29T00:00:00Z",             // not a leap year
      "1900-02-29T00:00:00Z",             // divisible by 100
      "2024-02-30T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-06-31T00:00:00Z",
      "2024-09-31T00:00:00Z",
      "2024-11-31T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-W09-4T00:00:00Z",             // ISO week date
      "2024-02-29T12:34:\xD9\xA0Z",       // Arabic-Indic digit
      "10000-01-01T00:00:00Z",
      "0000-02-29T24:00:00Z",
  };
  for (const char* text : refused) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_EQ(r.error().back(), '.') << r.error();
    }
  }
  EXPECT_EQ(parse_rfc3339("2024-02-30T00:00:00Z").error(),
            "Not an RFC 3339 date-time: the day is out of range for its month.");
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:34:56").error(),
            "Not an RFC 3339 date-time: the offset (\"Z\" or +hh:mm) is missing.");
}

// Every year an RFC 3339 text can hold reads, compares and writes back,
// also those far outside the clock's range. GNU date is the reference where
// it reaches (it prints the years before 1000 without leading zeros).
TEST(Rfc3339Parse, EveryYearReadsAndWritesBack) {
  const std::vector<std::string> texts = {
      "0000-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00",     "1600-02-29T12:00:00.500+00:00",
      "1677-09-21T00:12:43+00:00", "2262-04-11T23:47:17+00:00",     "2300-01-01T00:00:00.000001+00:00",
      "9999-12-31T23:59:59.999999999+00:00",
  };
  const auto expected = gnu_date_seconds(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto r = parse_rfc3339(texts[i]);
    ASSERT_TRUE(r.ok()) << texts[i] << ": " << r.error();
    EXPECT_EQ(seconds_dot_nanos(*r), expected[i]) << texts[i];
    EXPECT_EQ(format_desktop(*r), texts[i]);
    EXPECT_EQ(format_receiver(*r), texts[i].substr(0, 19) + "Z");
    if (i > 0) {
      EXPECT_LT(*parse_rfc3339(texts[i - 1]), *r) << texts[i];
    }
  }
  // An offset moves the instant across the year's edge.
  EXPECT_EQ(format_desktop(*parse_rfc3339("0001-01-01T00:30:00+01:00")), "0000-12-31T23:30:00+00:00");

  // Beyond the clock, the clock's form saturates; comparisons stay exact.
  EXPECT_EQ(to_time_point(*parse_rfc3339("9999-12-31T23:59:59Z")), TimePoint::max());
  EXPECT_EQ(to_time_point(*parse_rfc3339("0001-01-01T00:00:00Z")), TimePoint::min());
  EXPECT_LT(Instant(TimePoint::max()), *parse_rfc3339("2262-04-11T23:47:17Z"));
  EXPECT_GT(Instant(TimePoint::min()), *parse_rfc3339("1677-09-21T00:12:43Z"));
  EXPECT_EQ(plus_seconds(Instant(std::numeric_limits<std::int64_t>::max() - 1, 5), 2),
            Instant(std::numeric_limits<std::int64_t>::max(), 999'999'999));
}

TEST(UnixTime, FloorsAndSaturates) {
  EXPECT_EQ(unix_millis(at_ns(-1)), -1);
  EXPECT_EQ(unix_seconds(at_ns(-1)), -1);
  EXPECT_EQ(unix_millis(at_ns(1'999'999)), 1);
  EXPECT_EQ(from_unix_millis(1'700'000'000'123), at_ns(1'700'000'000'123'000'000));
  EXPECT_EQ(unix_millis(from_unix_millis(-42)), -42);
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()), TimePoint::max());
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()), TimePoint::min());
}

TEST(LocalTime, FormatsInTheZoneAsGnuDateDoes) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  const std::vector<std::int64_t> seconds = {0, 1736869327, 1719792000, -1};
  for (const char* zone : {"UTC0", "Europe/Berlin", "America/Sao_Paulo"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (auto s : seconds) {
      const std::string ours = format_local(at_ns(s * 1'000'000'000 + 999'999'999), "%Y-%m-%d %H-%M-%S %Z");
      const std::string theirs =
          testref::run("TZ=" + std::string(zone) + " date -d @" + std::to_string(s) + " '+%Y-%m-%d %H-%M-%S %Z'");
      EXPECT_EQ(ours + "\n", theirs) << zone << " " << s;
    }
  }
  if (saved != nullptr) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Clock, FixedClockIsInjectableAndSystemClockIsNow) {
  FixedClock fixed(at_ns(5));
  const Clock& clock = fixed;
  EXPECT_EQ(clock.now(), at_ns(5));
  fixed.advance(std::chrono::seconds(2));
  EXPECT_EQ(clock.now(), at_ns(2'000'000'005));
  fixed.set(at_ns(-7));
  EXPECT_EQ(clock.now(), at_ns(-7));

  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = unix_seconds(system_clock().now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
}

}  // namespace
}  // namespace vyr::time
