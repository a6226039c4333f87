/*
 * Checks how a deep link is recognised and how it reaches the running application. One table feeds
 * texts straight to ParseDeepLink; the others drive a second launch and a first launch against a
 * recording host, then compare its log of actions and its list of events. Each such test makes its
 * own ScopedHost, so nothing recorded carries over between cases. A last group of tests covers the
 * JSON escaping of the payload and calls made while no host is attached.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/recording_host.h"
#include "services/app/deep_link.h"
#include "shell/app.h"

namespace zentora::app {
namespace {

using testing::ScopedHost;

// One input and the exact text expected back; std::nullopt means the link must be refused. The
// name also becomes the test's name, so it has to be unique in its table and hold only letters,
// digits and underscores.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::string> want;
};

// GoogleTest prints the parameter through this operator. Giving it the name alone keeps the output
// short for cases whose text runs to a megabyte.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

// A valid deep link of exactly `n` bytes.
std::string LinkOfLength(size_t n) {
  // The prefix is 26 bytes long and resize pads it with 'a', so 4096 gives 4070 of them in the
  // query. A smaller n than 26 would cut the prefix and no longer give the intended link.
  std::string link = "quorrel-desktop://files?q=";
  link.resize(n, 'a');
  return link;
}

class ParseDeepLinkTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDeepLinkTable, Parses) {
  const auto& c = GetParam();
  // Compares two optionals, so one check covers both acceptance and the returned text.
  EXPECT_EQ(ParseDeepLink(c.text), c.want);
}

// Accepted links come back as written, with capitals and percent escapes kept and only the blanks
// at both ends removed, the wide U+3000 among them. The length limit is pinned from both sides:
// 4096 bytes pass and 4097 do not. In "fi\x01les" the escape ends at the 'l' because that is no
// hex digit; a letter from a to f there would become part of it.
INSTANTIATE_TEST_SUITE_P(
    DeepLinks, ParseDeepLinkTable,
    ::testing::Values(
        ParseCase{"plain", "quorrel-desktop://files", "quorrel-desktop://files"},
        ParseCase{"capitals_and_blanks_trimmed", "  QUORREL-DESKTOP://Files \t", "QUORREL-DESKTOP://Files"},
        ParseCase{"unicode_blank_trimmed", "\u3000quorrel-desktop://setting\u3000", "quorrel-desktop://setting"},
        ParseCase{"no_slashes", "quorrel-desktop:files", "quorrel-desktop:files"},
        ParseCase{"three_slashes", "quorrel-desktop:///files", "quorrel-desktop:///files"},
        ParseCase{"query_and_fragment_kept", "quorrel-desktop://instances/12/terminal?x=1#top",
                  "quorrel-desktop://instances/12/terminal?x=1#top"},
        ParseCase{"malformed_query_escape", "quorrel-desktop://files?q=%zz", std::nullopt},
        ParseCase{"truncated_query_escape", "quorrel-desktop://files?q=%4", std::nullopt},
        ParseCase{"plus_and_valid_escape_in_query", "quorrel-desktop://files?q=a+b%20c",
                  "quorrel-desktop://files?q=a+b%20c"},
        ParseCase{"longest_link", LinkOfLength(4096), LinkOfLength(4096)},
        ParseCase{"one_byte_too_long", LinkOfLength(4097), std::nullopt},
        ParseCase{"megabyte_link", LinkOfLength(1 << 20), std::nullopt},
        ParseCase{"user_and_port", "quorrel-desktop://me@files:80/x", "quorrel-desktop://me@files:80/x"},
        ParseCase{"not_re_encoded", "quorrel-desktop://files/%E4%B8%AD", "quorrel-desktop://files/%E4%B8%AD"},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"blank", "   ", std::nullopt},
        ParseCase{"no_scheme", "files/quorrel-desktop", std::nullopt},
        ParseCase{"other_scheme", "https://quorrel.com/files", std::nullopt},
        ParseCase{"longer_scheme", "quorrel-desktop-x://files", std::nullopt},
        ParseCase{"scheme_starts_with_digit", "1quorrel-desktop://files", std::nullopt},
        ParseCase{"colon_first", "://files", std::nullopt},
        ParseCase{"control_character", "quorrel-desktop://fi\x01les", std::nullopt},
        ParseCase{"malformed_path_escape", "quorrel-desktop://files/%zz", std::nullopt},
        ParseCase{"truncated_escape", "quorrel-desktop://files/%4", std::nullopt},
        ParseCase{"malformed_fragment_escape", "quorrel-desktop://files#%g1", std::nullopt},
        ParseCase{"blank_in_host", "quorrel-desktop://fi les/x", std::nullopt},
        ParseCase{"escaped_ascii_in_host", "quorrel-desktop://%41files", std::nullopt},
        ParseCase{"port_not_numeric", "quorrel-desktop://files:abc", std::nullopt},
        ParseCase{"unclosed_ip_literal", "quorrel-desktop://[::1/files", std::nullopt},
        ParseCase{"bad_userinfo", "quorrel-desktop://a b@files", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> want_log;  // what the running instance did, in order
  std::string want_payload;           // of the deep-link event, when one was sent
};

std::ostream& operator<<(std::ostream& os, const LaunchCase& c) { return os << c.name; }

class SecondLaunchTable : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(SecondLaunchTable, EmitsFirstLinkAndShows) {
  const auto& c = GetParam();
  ScopedHost host;
  // The list starts with the program's own path, as a command line does, so the link is looked for
  // among all the arguments and not at a fixed place.
  OnSecondLaunch(host.get(), c.args, "/home/u", "");
  // The whole log is compared, so an extra action or a changed order fails as well as a missing
  // one.
  EXPECT_EQ(host->log(), c.want_log);
  auto events = host->events();
  if (c.want_payload.empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    // ASSERT and not EXPECT, because the test must stop here before events[0] is read from an
    // empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app:deep-link");
    EXPECT_EQ(events[0].payload, c.want_payload);
  }
}

// The payloads are JSON texts, so the quotes inside the raw strings are part of what is expected.
// A launch with a link shows the window before and after the event; one without a link shows it
// once. "quorrel-desktop:files" is taken here, although a first launch ignores it for lack of
// "://".
INSTANTIATE_TEST_SUITE_P(
    DeepLinks, SecondLaunchTable,
    ::testing::Values(LaunchCase{"capitals_with_blanks",
                                 {"/usr/bin/quorrel", "  QUORREL-DESKTOP://Files  "},
                                 {"show", "emit app:deep-link", "show"},
                                 R"("QUORREL-DESKTOP://Files")"},
                      LaunchCase{"without_slashes_taken",
                                 {"/usr/bin/quorrel", "quorrel-desktop:files"},
                                 {"show", "emit app:deep-link", "show"},
                                 R"("quorrel-desktop:files")"},
                      LaunchCase{"only_first_of_two",
                                 {"/usr/bin/quorrel", "quorrel-desktop://files", "quorrel-desktop://setting"},
                                 {"show", "emit app:deep-link", "show"},
                                 R"("quorrel-desktop://files")"},
                      LaunchCase{"link_after_other_arguments",
                                 {"/usr/bin/quorrel", "--flag", "quorrel-desktop://transport?tab=upload"},
                                 {"show", "emit app:deep-link", "show"},
                                 R"("quorrel-desktop://transport?tab=upload")"},
                      LaunchCase{"https_only_shows", {"/usr/bin/quorrel", "https://quorrel.com"}, {"show"}, ""},
                      LaunchCase{"no_arguments_shows", {"/usr/bin/quorrel"}, {"show"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepLinks, PayloadEscapesLikeEveryJsonText) {
  ScopedHost host;
  EmitDeepLink(host.get(), "quorrel-desktop://files?a=<b>&c");
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"("quorrel-desktop://files?a=\u003cb\u003e\u0026c")");
}

// Before the application object exists a link is dropped, not held back to
// surface later beside a newer one; the same once it has gone.
TEST(DeepLinks, NothingWithoutAnApplicationObject) {
  // The link is tried against a null host, then a relay with nothing attached, and further down a
  // relay that has been detached. None of these may crash or emit.
  OnSecondLaunch(nullptr, {"/usr/bin/quorrel", "quorrel-desktop://files"}, "/", "");
  EmitDeepLink(nullptr, "quorrel-desktop://files");
  shell::HostRelay desktop;
  OnSecondLaunch(&desktop, {"/usr/bin/quorrel", "quorrel-desktop://files"}, "/", "");
  EmitDeepLink(&desktop, "quorrel-desktop://files");
  ScopedHost host;
  // Attaching must not replay the link sent to the empty relay above; a replay would show up as a
  // second event.
  desktop.Attach(host.shared());
  EmitDeepLink(&desktop, "quorrel-desktop://transport");
  desktop.Detach();
  OnSecondLaunch(&desktop, {"/usr/bin/quorrel", "quorrel-desktop://setting"}, "/", "");
  // Only the link sent between Attach and Detach is recorded. The log ends with the event because
  // EmitDeepLink shows the window just once, beforehand; the second "show" in the table above
  // comes from OnSecondLaunch.
  EXPECT_EQ(host->log(), (std::vector<std::string>{"show", "emit app:deep-link"}));
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"("quorrel-desktop://transport")");
}

struct FirstLaunchCase {
  const char* name;
  std::vector<std::string> args;
  std::string want_payload;  // empty: nothing emitted
};

std::ostream& operator<<(std::ostream& os, const FirstLaunchCase& c) { return os << c.name; }

class FirstLaunchTable : public ::testing::TestWithParam<FirstLaunchCase> {};

// The shell raises its launched-with-URL event only for a single argument
// holding "://"; the listener then emits what parses as a deep link.
TEST_P(FirstLaunchTable, SingleArgumentWithSchemeSeparator) {
  const auto& c = GetParam();
  ScopedHost host;
  // Two filters in a row, as in the application: without a URL from the shell the listener is not
  // called at all, and with one the listener may still drop it.
  if (auto url = shell::LaunchedWithURL(c.args)) OnLaunchedWithURL(host.get(), *url);
  auto events = host->events();
  if (c.want_payload.empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, c.want_payload);
    // The window has to be shown before the event goes out, so "show" must be the first entry.
    EXPECT_EQ(host->log().front(), "show");
  }
}

// The refusals come from different steps. "without_slashes_ignored", "two_arguments_ignored" and
// "no_argument" stop at the shell's test, while "other_scheme_dropped" holds "://" and passes it,
// to be dropped by the listener.
INSTANTIATE_TEST_SUITE_P(
    DeepLinks, FirstLaunchTable,
    ::testing::Values(
        FirstLaunchCase{"single_link", {"quorrel", "quorrel-desktop://files"}, R"("quorrel-desktop://files")"},
        FirstLaunchCase{
            "single_link_trimmed", {"quorrel", " quorrel-desktop://files "}, R"("quorrel-desktop://files")"},
        FirstLaunchCase{"without_slashes_ignored", {"quorrel", "quorrel-desktop:files"}, ""},
        FirstLaunchCase{"two_arguments_ignored", {"quorrel", "quorrel-desktop://files", "x"}, ""},
        FirstLaunchCase{"other_scheme_dropped", {"quorrel", "https://quorrel.com"}, ""},
        FirstLaunchCase{"no_argument", {"quorrel"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::app
