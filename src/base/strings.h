// Small text helpers used across the client. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zentora::strings {

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// `s` unchanged, or empty when it holds nothing but white space: file names
// and paths keep their blanks, and only a blank one counts as missing.
std::string_view BlankAsEmpty(std::string_view s);

// Trims every leading and trailing character found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view TrimLeft(std::string_view s, std::string_view chars);

std::string ToLower(std::string_view s);                 // ASCII letters only
std::string ToUpper(std::string_view s);                 // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace zentora::strings
