/*
 * Pins how an error keeps its identity as it travels: context is wrapped around a root failure,
 * and the kind, code and database number must still be found through the links while the text
 * grows on the left. Tables pair errors with the kind they should answer to, and the loops probe
 * the other target kinds too, so a match too many also fails. Small helpers return Result values
 * so that the TRY macros run inside real functions and their early return can be observed.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/paths.h"

namespace zentora {
namespace {

Result<int> FailsWith(Error e) { return Fail(std::move(e)); }

// TRY yields the value or returns the error from this function at once, so the addition runs only
// on success: 41 gives 42, and a cancelled input comes back still cancelled.
Result<int> AddOne(Result<int> in) {
  int v = TRY(std::move(in));
  return v + 1;
}

// The early return here also puts the step's name in front, so "boom" leaves as "load profile:
// boom".
Result<int> WrapStep(Result<int> in) {
  int v = TRY_WRAP(std::move(in), "load profile");
  return v;
}

TEST(ErrorTest, WrappedChainKeepsKindCodeAndText) {
  auto coded = Error::Coded(1003, "网络异常，请稍后再试");
  auto wrapped = coded.Wrap("list files").Wrap("expand folder");
  EXPECT_EQ(wrapped.Text(), R"(expand folder: list files: {"code":1003,"message":"网络异常，请稍后再试"})");
  ASSERT_TRUE(wrapped.AsCoded().has_value());
  EXPECT_EQ(wrapped.AsCoded()->code, 1003);
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCoded));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNoRows));
}

// The not-found, permission and already-exists kinds: given where a failure
// is born, kept through wrapping, and never changing the text or the root.
TEST(ErrorTest, TargetKindsKeepTextRootAndChain) {
  struct KindCase {
    const char* name;
    Error error;
    // What kind() reports: the kind of the innermost failure, which a target kind added later does
    // not replace.
    ErrorKind root;
    std::optional<ErrorKind> target;
    std::string text;
  };
  const KindCase cases[] = {
      {"not found", Error::NotFound("file does not exist"), ErrorKind::kText, ErrorKind::kNotFound,
       "file does not exist"},
      {"permission", Error::PermissionDenied("permission denied"), ErrorKind::kText, ErrorKind::kPermissionDenied,
       "permission denied"},
      {"already exists, wrapped", Error::AlreadyExists("mkdir /a: exists").Wrap("upload"), ErrorKind::kText,
       ErrorKind::kAlreadyExists, "upload: mkdir /a: exists"},
      {"a coded error of a kind", Error::Coded(200054, "文件已存在").WithKind(ErrorKind::kAlreadyExists).Wrap("x"),
       ErrorKind::kCoded, ErrorKind::kAlreadyExists, R"(x: {"code":200054,"message":"文件已存在"})"},
      {"a wrapping link given the kind", Error::Text("gone").Wrap("stat").WithKind(ErrorKind::kNotFound),
       ErrorKind::kText, ErrorKind::kNotFound, "stat: gone"},
      {"a root kind is not a target kind", Error::Text("x").WithKind(ErrorKind::kCancelled), ErrorKind::kText,
       std::nullopt, "x"},
      {"plain text", Error::Text("file does not exist"), ErrorKind::kText, std::nullopt, "file does not exist"},
  };
  const ErrorKind targets[] = {ErrorKind::kNotFound, ErrorKind::kPermissionDenied, ErrorKind::kAlreadyExists};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(c.error.kind(), c.root);
    EXPECT_TRUE(c.error.Is(c.root));
    // One case passes kCancelled to WithKind, where it must not take hold, so this is false even
    // there.
    EXPECT_FALSE(c.error.Is(ErrorKind::kCancelled));
    // An empty target equals no kind, so such a case must answer false to all three.
    for (auto k : targets) EXPECT_EQ(c.error.Is(k), c.target == k) << static_cast<int>(k);
  }
  // Giving a kind makes a new failure; the one it came from keeps none.
  auto plain = Error::Coded(1, "m");
  auto marked = plain.WithKind(ErrorKind::kNotFound);
  EXPECT_FALSE(plain.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(marked.Is(ErrorKind::kNotFound));
  EXPECT_EQ(marked.AsCoded(), plain.AsCoded());
}

// EACCES and EPERM share one kind and ENOSPC has none of the three, yet the text is built alike:
// call, path, then the words of strerror.
TEST(ErrorTest, SystemErrorKindsFollowErrno) {
  struct ErrnoCase {
    int errnum;
    std::optional<ErrorKind> kind;
  };
  const ErrnoCase cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermissionDenied},
      {EPERM, ErrorKind::kPermissionDenied},
      {EEXIST, ErrorKind::kAlreadyExists},
      {ENOSPC, std::nullopt},
  };
  const ErrorKind targets[] = {ErrorKind::kNotFound, ErrorKind::kPermissionDenied, ErrorKind::kAlreadyExists};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    auto e = paths::SystemError("open", "/tmp/a b", c.errnum);
    EXPECT_EQ(e.Text(), std::string("open /tmp/a b: ") + std::strerror(c.errnum));
    for (auto k : targets) EXPECT_EQ(e.Is(k), c.kind == k);
  }
}

TEST(ErrorTest, NoRowsAndDatabaseCodeFoundThroughWrapping) {
  auto e = Error::NoRows().Wrap("get task");
  EXPECT_TRUE(e.Is(ErrorKind::kNoRows));
  EXPECT_FALSE(e.AsCoded().has_value());
  auto busy = Error::Database(5 | (1 << 8), "database is locked").Wrap("update");
  // The code given is 261 (256 + 5); the mask keeps the low byte, which must still be 5 after
  // wrapping.
  EXPECT_EQ(busy.DatabaseCode() & 0xff, 5);
  EXPECT_EQ(Error::Text("x").DatabaseCode(), 0);
}

TEST(ErrorTest, TryPropagatesAndWraps) {
  EXPECT_EQ(AddOne(41).value(), 42);
  auto failed = AddOne(FailsWith(Error::Cancelled()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorKind::kCancelled));
  auto wrapped = WrapStep(FailsWith(Error::Text("boom")));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "load profile: boom");
}

}  // namespace
}  // namespace zentora
