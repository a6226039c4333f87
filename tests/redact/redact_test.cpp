/*
 * Checks that secrets are removed from log output while the rest stays readable. Four entry points
 * are covered: IsSecretKey judges a name, Text cleans free text, Fields cleans structured members
 * and LogLine cleans a whole JSON record. The expected values of the last two show the same
 * treatment of keys, URLs and bearer tokens as in Text. Most tests are tables of input and exact
 * output; the others feed very deep or long input and check a nesting bound and a time limit.
 */
#include "internal/redact/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace zentora::redact {
namespace {

// Case, outer blanks and separators do not matter, and the secret word has to end the key. So
// "mytoken" and "x-api-key" count, while "tokens", "token_count" and "passwordHint" do not,
// because something follows the word.
TEST(IsSecretKeyTest, SuffixAfterNormalising) {
  struct Case {
    std::string key;
    bool secret;
  };
  std::vector<Case> cases = {
      {"password", true},
      {" Password ", true},
      {"mytoken", true},
      {"x-api-key", true},
      {"Secret_Access_Key", true},
      {"AUTHORIZATION", true},
      {"proxy-authorization", true},
      {"client secret", true},
      {"aws_session_token", true},
      {"db-cred", true},
      {"privateKey", true},
      {"tokens", false},
      {"token_count", false},
      {"passwordHint", false},
      {"", false},
      {"   ", false},
      {"author", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << "key '" << c.key << "'";
}

// The name is shown when a row fails; want is the whole expected output, so text that must survive
// is checked as strictly as text that must go.
struct TextCase {
  std::string name;
  std::string in;
  std::string want;
};

// The first character that is not blank decides how broken JSON is treated. Text starting with a
// bracket is taken as JSON and replaced whole when it cannot be parsed, which costs "[INFO]
// started" its words. Behind other words, the brackets in "took [3 ms] {ok}" stay, and a cut-off
// object loses just its password value.
TEST(TextTest, Table) {
  // In URLs the marker is percent-encoded when the secret pair comes first in the query and plain
  // when another pair precedes it: "token=abc&page=1" is sorted to "page=1&token=[REDACTED]". A
  // query with a bad escape such as %zz is dropped entirely, while a URL that cannot be parsed
  // becomes the marker. An Authorization value with a scheme yields two markers, one for the
  // scheme and one for the credential. Rewritten JSON comes out compact with sorted members. A
  // bare JWT needs three segments, though the last may be empty.
  std::vector<TextCase> cases = {
      {"plain text stays", "user bob logged in from 10.0.0.1", "user bob logged in from 10.0.0.1"},
      {"URL loses user information and fragment", "GET https://bob:pw@example.com/a?page=2#frag done",
       "GET https://example.com/a?page=2 done"},
      {"secret query value, parameters sorted", "see https://h.com/x?token=abc&page=1",
       "see https://h.com/x?page=1&token=[REDACTED]"},
      {"secret first parameter keeps its encoded form", "https://h.com/x?apikey=k1",
       "https://h.com/x?apikey=%5BREDACTED%5D"},
      {"query value redacted as text", "https://h.com/x?q=password%3Dp1",
       "https://h.com/x?q=password%3D%5BREDACTED%5D"},
      {"query that cannot be read is dropped", "https://h.com/x?a=%zz&token=t", "https://h.com/x"},
      {"URL that cannot be parsed", "see http://[::1/x now", "see [REDACTED] now"},
      {"URL followed by Chinese text takes it in", "打开 https://h.com/路径?token=abc，失败",
       "打开 https://h.com/%E8%B7%AF%E5%BE%84?token=%5BREDACTED%5D"},
      {"Chinese path is encoded, not lost", "见 https://h.com/a，然后 done",
       "见 https://h.com/a%EF%BC%8C%E7%84%B6%E5%90%8E done"},
      {"bearer token", "sending Bearer abc.def-123, next", "sending Bearer [REDACTED], next"},
      {"bearer in any case and spacing", "bearer\t\tXYZ", "Bearer [REDACTED]"},
      {"bearer inside a word is not a token", "unbearer abc", "unbearer abc"},
      {"Authorization with Bearer", "Authorization: Bearer abc", "Authorization: [REDACTED] [REDACTED]"},
      {"Authorization with Basic", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [REDACTED] [REDACTED]"},
      {"Authorization with another scheme", "proxy-authorization=Negotiate YIIabc; next=1",
       "proxy-authorization=[REDACTED] [REDACTED]; next=1"},
      {"Authorization without a scheme", "authorization=abc, x=1", "authorization=[REDACTED], x=1"},
      {"key and value pairs", "user=bob password=hunter2 token_count=3", "user=bob password=[REDACTED] token_count=3"},
      {"quoted phrase with blanks", "password=\"correct horse\" ok", "password=[REDACTED] ok"},
      {"single-quoted value", "secret: 'a b'", "secret: [REDACTED]"},
      {"dashed key", "x-api-key: k1", "x-api-key: [REDACTED]"},
      {"key after digits", "9token=abc", "9token=[REDACTED]"},
      {"whole JSON object, members sorted", R"({"user":"u","password":"p"})",
       R"({"password":"[REDACTED]","user":"u"})"},
      {"whole JSON array", R"( [{"apiKey":"k"},1] )", R"([{"apiKey":"[REDACTED]"},1])"},
      {"JSON inside a longer text", R"(failed: {"token":"abc"})", R"(failed: {"token":"[REDACTED]"})"},
      {"JSON with blanks inside a text", R"(login failed {"user": "u", "password": "p w"} after)",
       R"(login failed {"password":"[REDACTED]","user":"u"} after)"},
      {"JSON array inside a text", R"(items [{"apiKey":"k"}] done)", R"(items [{"apiKey":"[REDACTED]"}] done)"},
      {"secret key whose value is JSON", R"(token: {"a":1})", "token: [REDACTED]"},
      {"JSON that could not be read whole", R"(reply {"password":"abc","user":)",
       R"(reply {"password":[REDACTED],"user":)"},
      {"brackets that are not JSON stay", "took [3 ms] {ok}", "took [3 ms] {ok}"},
      {"text beginning with a bracketed tag", "[INFO] started", "[REDACTED]"},
      {"malformed JSON", R"({"a":)", "[REDACTED]"},
      {"HTML is escaped in rewritten JSON", R"({"a":"<b>"})", R"({"a":"\u003cb\u003e"})"},
      // Bare JWTs: three base64url segments, the first starting "eyJ".
      {"bare JWT in a sentence", "session eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_123 expired",
       "session [REDACTED] expired"},
      {"JWT inside a JSON text value", R"({"note":"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"})",
       R"({"note":"got [REDACTED]"})"},
      {"JWT in a URL path", "GET https://h.com/v/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln done",
       "GET https://h.com/v/[REDACTED] done"},
      {"JWT after a key that is not secret", "id=eyJhbGciOiJIUzI1NiJ9.eyJ4IjoxfQ.c2ln", "id=[REDACTED]"},
      {"unsigned JWT between brackets", "(eyJhbGciOiJub25lIn0.eyJ4IjoxfQ.)", "([REDACTED])"},
      {"dotted words stay", "version 1.2.3 of abc.def.ghi", "version 1.2.3 of abc.def.ghi"},
      {"eyJ inside a word stays", "keyJabc.def.ghi", "keyJabc.def.ghi"},
      {"two segments stay", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0 end", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0 end"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;
}

// Builds valid JSON with exactly depth arrays around a number: Nested(2) is "[[1]]".
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Returns the deepest nesting of arrays and objects, ignoring brackets inside strings: {"a":"[["}
// gives 1. That keeps the marker's own brackets from counting when it stands as a JSON string. The
// input must not close more than it opened, since depth is unsigned.
size_t MaxDepth(std::string_view s) {
  size_t depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string early.
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '"')
        in_string = false;
    } else if (s[i] == '"') {
      in_string = true;
    } else if (s[i] == '[' || s[i] == '{') {
      max = std::max(max, ++depth);
    } else if (s[i] == ']' || s[i] == '}') {
      --depth;
    }
  }
  return max;
}

TEST(TextTest, DeepJsonIsCutAtItsBound) {
  // Ten levels come back unchanged, which shows that the cut below is due to depth and not to
  // nesting as such.
  EXPECT_EQ(Text(Nested(10)), Nested(10)) << "shallow JSON stays whole";
  auto deep = Text(Nested(40));
  // The marker has to stand where the deeper part was, so that a reader can see something was cut.
  EXPECT_NE(deep.find("[REDACTED]"), std::string::npos);
  EXPECT_LE(MaxDepth(deep), static_cast<size_t>(kMaxLevel));
}

TEST(TextTest, HugeAndDeepInputsNeitherCrashNorCrawl) {
  // A steady clock, so that setting the system time during the run cannot disturb the limit
  // checked at the end.
  auto start = std::chrono::steady_clock::now();
  // A million nested brackets: as a whole text, inside a text, and unclosed.
  auto deep = Nested(1'000'000);
  // Recursing once per level would risk exhausting the stack at a million levels, so returning at
  // all is part of the check.
  EXPECT_LE(MaxDepth(Text(deep)), static_cast<size_t>(kMaxLevel));
  EXPECT_LE(MaxDepth(Text("reply " + deep + " end")), static_cast<size_t>(kMaxLevel));
  // None of these braces opens valid JSON, so the text must come back unchanged. Scanning to the
  // end again from each brace would take about 5 × 10^11 steps.
  EXPECT_EQ(Text("x " + std::string(1'000'000, '{')), "x " + std::string(1'000'000, '{'));
  // A long text of pairs, URLs and bearer tokens.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "password=p" + std::to_string(i) + " https://h/x?token=t Bearer b ";
  auto out = Text(many);
  // This prefix also matches p10, p1999 and the like, so one search covers thousands of the
  // generated passwords.
  EXPECT_EQ(out.find("password=p1"), std::string::npos);
  EXPECT_EQ(out.find("Bearer b"), std::string::npos);
  // Far more than linear work needs; the limit is there to catch growth with the square of the
  // input, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FieldsTest, Table) {
  struct Case {
    std::string name;
    json::Value in;
    json::Value want;
  };
  // Null and an empty map both give null. A member whose name contains "body" is treated more
  // strictly than other text: JSON in it becomes a real object with its secrets replaced, and
  // anything else is replaced whole, even "user=a&password=b". The large integer is above both the
  // signed 64-bit range and what a double holds exactly, so a detour through either would change
  // it. A single NaN costs the whole map, including the harmless "a".
  std::vector<Case> cases = {
      {"empty map is none", json::Value::object(), nullptr},
      {"null is none", nullptr, nullptr},
      {"secret members at any depth",
       {{"password", "p"}, {"nested", {{"apiKey", "k"}, {"list", {{{"token", "t"}, {"n", 1}}}}}}},
       {{"password", "[REDACTED]"},
        {"nested", {{"apiKey", "[REDACTED]"}, {"list", {{{"n", 1}, {"token", "[REDACTED]"}}}}}}}},
      {"body that is not JSON", {{"body", "user=a&password=b"}}, {{"body", "[REDACTED]"}}},
      {"a name containing body holding JSON becomes its value",
       {{"requestBody", R"({"password":"x","n":1})"}},
       {{"requestBody", {{"n", 1}, {"password", "[REDACTED]"}}}}},
      {"texts are redacted as texts",
       {{"url", "https://u:p@h/x?token=t"}, {"msg", "Bearer zzz"}},
       {{"msg", "Bearer [REDACTED]"}, {"url", "https://h/x?token=%5BREDACTED%5D"}}},
      {"numbers stay exact",
       {{"n", 12345678901234567890ull}, {"f", 0.1}, {"b", true}},
       {{"b", true}, {"f", 0.1}, {"n", 12345678901234567890ull}}},
      {"a number with no JSON form",
       {{"ratio", std::numeric_limits<double>::quiet_NaN()}, {"a", 1}},
       {{"redaction", "unserializable fields omitted"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.name;
}

TEST(FieldsTest, NestingBeyondTheBoundIsReplaced) {
  json::Value deep = "bottom";
  // Each round wraps the value in one more object, so "bottom" ends up 40 levels down.
  for (int i = 0; i < 40; ++i) deep = json::Value{{"k", deep}};
  auto out = Fields(deep);
  auto text = json::Dump(out);
  // The value is no secret by name or content; it has to vanish because of its depth alone.
  EXPECT_EQ(text.find("bottom"), std::string::npos);
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  // Allows one level more than the checks on Text do.
  EXPECT_LE(MaxDepth(text), static_cast<size_t>(kMaxLevel + 1));
}

TEST(LogLineTest, Table) {
  const std::string omitted = "{\"message\":\"invalid or partial log record omitted\"}\n";
  std::string line =
      R"({"level":"error","source":"backend","fields":{"password":"p","url":"https://h/x?token=t"},"time":"2024-01-02T03:04:05+08:00","message":"Bearer abc"})";
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Either half of a cut line fails to parse and is omitted whole, since its remains might hold
  // part of a secret. Null and an array do parse but are not records, so they get the same answer,
  // as does empty input. A valid record gains a final newline.
  std::vector<Case> cases = {
      {"whole line, sorted and redacted", line,
       R"({"fields":{"password":"[REDACTED]","url":"https://h/x?token=%5BREDACTED%5D"},"level":"error",)"
       R"("message":"Bearer [REDACTED]","source":"backend","time":"2024-01-02T03:04:05+08:00"})"
       "\n"},
      {"second half of a line", line.substr(line.size() / 2), omitted},
      {"first half of a line", line.substr(0, line.size() / 2), omitted},
      {"null", "null", omitted},
      {"array", "[1,2]", omitted},
      {"empty", "", omitted},
      {"numbers kept exactly", R"({"n":12345678901234567890})", "{\"n\":12345678901234567890}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLine(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zentora::redact
