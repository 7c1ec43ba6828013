// The error types shared by every area of the system.
// Area errors (CameraError, SinkError, WeightsError, ...) derive from these and are declared
// beside their area. All types are plain exceptions: safe to throw and catch on any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ostra {

// A bad value: unusable product id, unknown driver key, malformed setting.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind where another kind was required.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A failure at run time that is not the caller's bad input (also: use before initialisation).
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lookup that missed where the caller required the key (Python's KeyError).
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Returns the message of `e` followed by the messages of the exceptions nested in it
// (std::throw_with_nested), joined by ": "; a cause whose text the message already holds is
// not repeated. Never throws.
std::string describe(const std::exception& e);

// Same for the exception currently being handled (inside a catch block); "unknown error"
// for a thrown value that is not a std::exception.
std::string describe_current();

// The first exception of type T in the chain of `e`: `e` itself, then the exceptions nested in
// it (std::throw_with_nested), in turn; null when none is. The pointer lives as long as `e`.
template <typename T>
const T* find_in_chain(const std::exception& e) {
  if (const auto* found = dynamic_cast<const T*>(&e)) return found;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return find_in_chain<T>(cause);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace ostra
