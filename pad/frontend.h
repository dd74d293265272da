// Start-up of the pad and the browser page it serves.
#pragma once

#include <string>

#include "pad/state.h"
#include "platform/error.h"

namespace mervo {

// Opens the system's browser on `url` without waiting for it.
Status start_frontend(const std::string& url);

// The user's configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> user_config_dir();

// The whole start-up; returns the process's exit code only when it must end.
int run_pad(int argc, char** argv, PadState& state);

}  // namespace mervo
