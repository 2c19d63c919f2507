#pragma once
#include <span>
#include <string>
#include <vector>

namespace kestrove {

// Return addresses of the calling thread's stack, innermost first. skip = 0 starts at the
// function that called captureStack.
std::vector<void*> captureStack(int skip = 0, int maxFrames = 128);

// The stack text of frames: for each frame a line "file:line (0xaddress)"; then, when the
// source file can be read, a line "\tfunction: source line" with the short function name
// and the trimmed source line ("???" when the line is not in the file). Unknown details
// print "???". Blocking: it reads debug information and source files, so event-loop code
// calls it through offload().
std::string formatStack(std::span<void* const> frames);

// captureStack(skip + 1) formatted: skip = 0 starts at the function calling getStack.
std::string getStack(int skip);

// The frames recorded where the exception now being handled was thrown, innermost first
// (the throwing function comes first). Empty when they are not known, for example for an
// exception thrown by code that does not go through the C++ runtime's throw.
std::vector<void*> currentExceptionStack();

// The short function name of a demangled name: the parameter list, return type and
// clone suffixes removed ("ns::A::f(int) const [clone .actor]" -> "ns::A::f").
std::string shortFunctionName(std::string_view demangled);

}  // namespace kestrove
