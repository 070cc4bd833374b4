// Result_test.cpp - TResult and KM_TRY: values pass, the first error reaches the caller unchanged.
#include "platform/base/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

TResult<int> Parse(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return TError(TErrorKind::Format, "not a number: \"" + text + "\"");
  return std::stoi(text);
}

int StepsTaken = 0;

TStatus Step(bool fail) {
  ++StepsTaken;
  if (fail) return TError(TErrorKind::Io, "step failed");
  return {};
}

TResult<int> Sum(const std::string& a, const std::string& b) {
  const int first = KM_TRY(Parse(a));
  const int second = KM_TRY(Parse(b));
  return first + second;
}

TStatus Steps(bool failFirst) {
  KM_TRY(Step(failFirst));
  KM_TRY(Step(false));
  return {};
}

TEST(Result, TryPassesValuesOnAndReturnsTheFirstError) {
  const TResult<int> sum = Sum("40", "2");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum.Value(), 42);

  const TResult<int> bad = Sum("4x", "y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Error().Kind, TErrorKind::Format);
  EXPECT_EQ(bad.Error().Message, "not a number: \"4x\"");

  StepsTaken = 0;
  EXPECT_FALSE(Steps(true));
  EXPECT_EQ(StepsTaken, 1);  // nothing after the failed step ran
  StepsTaken = 0;
  EXPECT_TRUE(Steps(false));
  EXPECT_EQ(StepsTaken, 2);
}

// A status holds its error apart from the copies made of it: a copy keeps the error after the
// first is given another, and a success copied over a failure makes it a success.
TEST(Result, AStatusCopiesAndMovesItsErrorWhole) {
  TStatus failed = Step(true);
  TStatus copy = failed;
  TStatus assigned;
  assigned = failed;
  failed = TError(TErrorKind::Format, "other");
  for (const TStatus* status : {&copy, &assigned}) {
    ASSERT_FALSE(*status);
    EXPECT_EQ(status->Error().Kind, TErrorKind::Io);
    EXPECT_EQ(status->Error().Message, "step failed");
  }
  TStatus moved = std::move(copy);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.Error().Message, "step failed");
  assigned = TStatus();
  EXPECT_TRUE(assigned);
  EXPECT_EQ(assigned.Error().Message, "");
  EXPECT_EQ(failed.Error().Message, "other");
}

TEST(Result, DescribeNamesWhatIsKnownOfThePlace) {
  struct TCase {
    TError Error;
    const char* Text;
  };
  const TCase cases[] = {
      {TError(TErrorKind::Format, "expected '='"), "expected '='"},
      {TError(TErrorKind::Format, "expected '='").At("form.txt"), "form.txt: expected '='"},
      {TError(TErrorKind::Format, "expected '='").At("form.txt", 9), "form.txt:9: expected '='"},
      {TError(TErrorKind::Format, "expected '='").At("form.txt", 9, 5), "form.txt:9:5: expected '='"},
      {TError::FromErrno(TErrorKind::Io, "open x", ENOENT), "open x: No such file or directory"},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Text);
    EXPECT_EQ(item.Error.Describe(), item.Text);
  }
}

}  // namespace
