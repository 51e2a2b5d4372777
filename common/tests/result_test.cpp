#include "vyr/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vyr {
namespace {

enum class Kind { missing, invalid };

Result<int, Kind> half(int v) {
  if (v % 2) return err(Kind::invalid);
  return v / 2;
}

// Value and error of one type: only err() decides which side is set.
Result<std::string, std::string> greet(bool ok) {
  if (!ok) return err("No name was given.");
  return "hello";
}

Result<std::unique_ptr<int>, std::string> boxed(bool ok) {
  if (!ok) return err(std::string("Nothing to box."));
  return std::make_unique<int>(7);
}

Status check(bool ok) {
  if (!ok) return err("The check failed.");
  return ok_status();
}

TEST(Result, ValueOrError) {
  auto a = half(8);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_EQ(*a, 4);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), Kind::invalid);
}

TEST(Result, SameTypeForValueAndError) {
  auto good = greet(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "hello");
  auto bad = greet(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No name was given.");
  // A plain string, even one that looks like a message, is a value.
  Result<std::string, std::string> plain = std::string("No name was given.");
  EXPECT_TRUE(plain.ok());
  const std::string lvalue = "x";
  Result<std::string, std::string> from_lvalue_err = err(lvalue);
  EXPECT_FALSE(from_lvalue_err.ok());
  EXPECT_EQ(lvalue, "x");
}

TEST(Result, MoveOnlyValues) {
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, std::string>>);
  static_assert(std::is_move_constructible_v<Result<std::unique_ptr<int>, std::string>>);
  auto r = boxed(true);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
  auto moved = boxed(true);
  auto second = std::move(moved);
  EXPECT_EQ(**second, 7);
  EXPECT_EQ(boxed(false).error(), "Nothing to box.");
  std::string taken = boxed(false).error();
  EXPECT_EQ(taken, "Nothing to box.");
}

TEST(Result, ConvertingValuesAndErrors) {
  Result<std::vector<int>, std::string> list = std::vector<int>{1, 2};
  EXPECT_EQ(list->size(), 2u);
  Result<std::string, int> from_literal = "text";  // converted into T
  EXPECT_EQ(*from_literal, "text");
  Result<long, std::string> widened = 5;
  EXPECT_EQ(*widened, 5L);
  Result<int, std::string> from_char_err = err("Bad.");
  EXPECT_EQ(from_char_err.error(), "Bad.");
  Result<bool, std::string> false_value = false;  // a false value is still ok
  EXPECT_TRUE(false_value.ok());
  EXPECT_FALSE(*false_value);
}

TEST(Result, VoidStatus) {
  EXPECT_TRUE(check(true).ok());
  auto failed = check(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The check failed.");
  Result<void, Kind> kinded = err(Kind::missing);
  EXPECT_EQ(kinded.error(), Kind::missing);
  Result<void, Kind> fine;
  EXPECT_TRUE(fine.ok());
}

// Reading the side a result does not hold stops the process with a sentence
// that names the read, in every form of the accessor.
TEST(ResultDeathTest, WrongSideStopsWithAClearSentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* no_value = "Result::value\\(\\) was read from a result that holds an error";
  const char* no_error = "Result::error\\(\\) was read from a result that holds a value";
  auto odd = half(3);
  auto even = half(8);
  EXPECT_DEATH((void)odd.value(), no_value);
  EXPECT_DEATH((void)*std::as_const(odd), no_value);
  EXPECT_DEATH((void)boxed(false).value(), no_value);
  EXPECT_DEATH((void)even.error(), no_error);
  EXPECT_DEATH((void)boxed(true).error(), no_error);
  Status fine = check(true);
  EXPECT_DEATH((void)fine.error(), no_error);
  EXPECT_DEATH((void)std::as_const(fine).error(), no_error);
  EXPECT_DEATH(check(false).value(), no_value);
}

}  // namespace
}  // namespace vyr
