// The producer standard-error filter: while GenTL producers are registered, the native lines
// "GenTL producer does not implement <Function>" that they write straight to file descriptor 2
// are captured in an anonymous temporary file and dropped; every other non-blank line is
// written back when the guarded block ends.
// The descriptor is process-wide: while a guard is active, what any thread writes to fd 2
// comes out late, after the filter. Guards on different threads are serialised by one
// recursive process-wide lock of the filter (held from the redirect until the kept lines
// are written back); nested
// guards on one thread work (the inner one writes its kept lines into the outer capture).
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostra/core/subprocess.h"

namespace ostra::io::gentl {

// Scope guard. The constructor starts the capture, or does nothing when fd 2 is closed or
// cannot be duplicated (failing there would keep a camera from opening). It throws
// ostra::RuntimeError when the temporary file cannot be made or fd 2 cannot be redirected;
// fd 2 is then left as it was.
//
// finish() ends a normal block: restores fd 2, drops the noise and blank lines, and writes the
// kept lines back joined by "\n" with a final "\n". It throws ostra::RuntimeError when fd 2
// cannot be restored or the kept lines cannot be written. Calling it twice does nothing.
//
// The destructor ends a block that left without finish() (an error is propagating): it
// restores fd 2 and writes the kept lines back too, so nothing is lost; it never throws.
// Prefer quiet_gentl_chatter(), which calls finish() for you.
class QuietGentlChatter {
 public:
  QuietGentlChatter();
  ~QuietGentlChatter();
  QuietGentlChatter(const QuietGentlChatter&) = delete;
  QuietGentlChatter& operator=(const QuietGentlChatter&) = delete;

  void finish();

  // True while fd 2 points at the capture file.
  bool active() const { return saved_.get() >= 0; }

 private:
  // Restores fd 2, reads the capture and closes it (leaving steps). Returns the captured
  // bytes; throws when fd 2 cannot be restored, after closing everything.
  std::string end_capture();

  // All set together by the constructor when the capture starts; empty while inactive.
  std::unique_lock<std::recursive_mutex> lock_;  // the filter's lock, held while capturing
  int fd_ = -1;                                  // the descriptor behind stderr (2)
  ostra::detail::UniqueFd saved_;                // duplicate of fd_ made at entry (close-on-exec)
  ostra::detail::UniqueFd captured_;             // the unlinked temporary file
};

// Runs `block` with the producer chatter filtered out of fd 2 and returns its result.
// An exception of `block` propagates unchanged (the kept lines are still written back, and a
// failure to write them never replaces it); otherwise a failure to restore or write back
// throws ostra::RuntimeError.
template <typename F>
auto quiet_gentl_chatter(F&& block) -> decltype(block()) {
  QuietGentlChatter guard;
  if constexpr (std::is_void_v<decltype(block())>) {
    std::forward<F>(block)();
    guard.finish();
  } else {
    auto result = std::forward<F>(block)();
    guard.finish();
    return result;
  }
}

namespace detail {

// The noise test: "^GenTL producer does not implement \w+\s*$" (case-sensitive, \w and \s in
// the Unicode sense) on one line of valid UTF-8. Compiled once, at first use.
bool is_benign(std::string_view line);

// Splits valid UTF-8 at every line boundary (\n, \r, \r\n, \v, \f, 0x1C-0x1E, U+0085,
// U+2028, U+2029); boundaries are not part of the lines, and a final boundary starts no line.
std::vector<std::string> split_lines(std::string_view text);

// True when `line` holds a character that is not Unicode whitespace.
bool has_non_whitespace(std::string_view line);

// What the filter writes back for captured `bytes`: the kept lines joined by "\n" plus a
// final "\n", or "" when none is kept.
std::string filter_output(std::string_view bytes);

}  // namespace detail
}  // namespace ostra::io::gentl
