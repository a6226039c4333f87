// What the shell knows of a failure that escaped a bound method or one of its
// own threads, handed to the application's panic handler.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace zentora::shell {

struct PanicDetails {
  std::string stack_trace;       // the frames of the thread that caught it, the capture itself left out
  std::string error;             // the exception's text
  std::chrono::system_clock::time_point time{};
  std::string full_stack_trace;  // every frame, the capture included
};

// Called on the thread that caught the failure; the process goes on after it
// returns.
using PanicHandler = std::function<void(const PanicDetails&)>;

// Details of a failure caught now, on this thread.
PanicDetails CapturePanic(std::string error);

// The text of the exception being handled (call inside a catch block).
std::string CurrentExceptionText();
// The text of a caught exception: its type and what() for a std::exception.
std::string PanicText(std::exception_ptr e);

}  // namespace zentora::shell
