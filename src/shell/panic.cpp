/*
 * Turns a failure into text for a panic handler: CapturePanic records the calling thread's stack
 * and renders it through Frames, while PanicText rethrows an exception pointer to learn its type
 * and message.
 */
#include "shell/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace zentora::shell {

namespace {
std::string Frames(void* const* frames, int count, int skip) {
  std::string out;
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = skip; i < count; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // The pointers and their strings share one malloc'ed block, so a single free releases them.
  std::free(symbols);
  return out;
}
}  // namespace

PanicDetails CapturePanic(std::string error) {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  PanicDetails d;
  d.error = std::move(error);
  d.time = std::chrono::system_clock::now();
  d.full_stack_trace = Frames(frames, count, 0);
  // Frame 0 is this function, so the short trace starts at 1; a lone frame is kept rather than
  // leaving the trace empty.
  d.stack_trace = Frames(frames, count, count > 1 ? 1 : 0);
  return d;
}

std::string CurrentExceptionText() { return PanicText(std::current_exception()); }

std::string PanicText(std::exception_ptr current) {
  if (!current) return "unknown failure";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    int status = 0;
    char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && type ? std::string(type) : std::string(typeid(e).name())) + ": " + e.what();
    std::free(type);
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zentora::shell
