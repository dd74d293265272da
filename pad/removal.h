// Removal of the pad: every file of the configuration folder is wiped and
// removed, then the folder itself.
#pragma once

#include <stdexcept>

#include "pad/state.h"
#include "platform/error.h"
#include "platform/wiper.h"

namespace mervo {

// Raised when the removal cannot finish; carries the error that stopped it.
// The termination sequence catches it.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(Error error) : std::runtime_error(error.text()), error_(std::move(error)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// Walks state.exPath depth first, entries in ascending byte order of their
// names: each regular file is wiped and removed; symbolic links and other
// special entries are removed without being opened, so nothing outside the
// folder is overwritten. Then the folder goes. Throws FatalError at the first
// failure; what was done before stays done.
void DeleteConfig(PadState& state, WipeWriter& writer = system_wipe_writer());

}  // namespace mervo
