# Build-time step (cmake -P) that writes a C++ source embedding a file tree.
#
#   -DOUTPUT=<generated .cpp>    the source to write (rewritten only when it changes)
#   -DTREES=<dir;dir;...>        candidate roots; the first holding index.html is embedded
#   -DSYMBOL=<name>              prefix of the assembler symbols (unique per library)
#
# The bytes are pulled in by the assembler's .incbin, so a large tree costs no
# compile time. The source names every file and carries a hash of all their
# contents, so any change to the tree changes the source and the object is
# rebuilt.
cmake_minimum_required(VERSION 3.25)

set(root "")
string(REPLACE "|" ";" TREES "${TREES}")
foreach(candidate IN LISTS TREES)
  if(EXISTS "${candidate}/index.html")
    set(root "${candidate}")
    break()
  endif()
endforeach()
if(root STREQUAL "")
  message(FATAL_ERROR "embed: none of these folders holds index.html: ${TREES}")
endif()
get_filename_component(root "${root}" ABSOLUTE)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)

set(asm "")
set(decls "")
set(adds "")
set(digest "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${root}/${rel}")
  file(SHA256 "${abs}" sum)
  string(APPEND digest "${rel}\n${sum}\n")
  string(REPLACE "\\" "\\\\" asm_path "${abs}")
  string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
  string(REPLACE "\\" "\\\\" cpp_rel "${rel}")
  string(REPLACE "\"" "\\\"" cpp_rel "${cpp_rel}")
  set(sym "${SYMBOL}_${index}")
  string(APPEND asm "  .globl ${sym}\n  .hidden ${sym}\n  .balign 16\n${sym}:\n  .incbin \"${asm_path}\"\n")
  string(APPEND asm "  .globl ${sym}_end\n  .hidden ${sym}_end\n${sym}_end:\n  .byte 0\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND adds "    tree.Add(\"${cpp_rel}\", std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym})));\n")
  math(EXPR index "${index} + 1")
endforeach()
string(SHA256 tree_hash "${digest}")

set(text "// Generated at build time by cmake/embed_assets.cmake; do not edit.
// Tree: ${root}
// Files: ${index}, content hash: ${tree_hash}
#include <cstddef>
#include <string_view>

#include \"shell/assets.h\"

__asm__(R\"zentora_embed(
  .section .rodata.${SYMBOL},\"a\"
${asm}  .previous
)zentora_embed\");

${decls}
namespace zentora::shell {

const AssetTree& EmbeddedAssets() {
  static const AssetTree* tree_ptr = [] {
    auto* t = new AssetTree();
    AssetTree& tree = *t;
${adds}    return t;
  }();
  return *tree_ptr;
}

}  // namespace zentora::shell
")

set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${text}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
