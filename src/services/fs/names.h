// The one rule for file and folder names wherever they cross a boundary: a
// name is kept byte for byte (blanks at either end, backslash, "#%+&=?",
// any script, emoji, a leading dot), and refused only where it cannot be a
// name on the side it lands on, with a message that names it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::fs {

// A name as a message shows it: in “ ” quotes, control characters written as
// \xNN, so a refused name can always be read and found.
std::string quotedName(std::string_view name);

// One element of a local path: refuses empty, ".", "..", a "/", NUL or any
// other control character with 1001 "名称“…”不能用作本地文件名".
Result<void> checkLocalName(std::string_view name);

// One element of a cloud path: refuses empty, ".", "..", a "/" or NUL with
// 1001 "名称“…”不能用作网盘文件名".
Result<void> checkCloudName(std::string_view name);

// Whether a cloud path holds a ".." element; such a path is refused with
// 1001 "路径不能包含“..”" before anything is sent.
bool hasParentElement(std::string_view path);

}  // namespace zentora::fs
