// The configuration file "mervo-pad.conf" and its defaults file.
#pragma once

#include "pad/state.h"

namespace mervo {

inline constexpr const char* kConfigFileName = "mervo-pad.conf";
inline constexpr const char* kDefaultConfigFileName = "mervo-pad.conf.default";

// Fills node_config, mynode, vpncfg and the address book from the
// configuration file, or falls back to the defaults with status NOCONFIG.
// Ends the process (state.exit_process) when the tunnel endpoint cannot be fetched.
void loadConfig(PadState& state);

// Fills node_config from the defaults file, or from the built-in defaults.
void load_default_config(PadState& state);

}  // namespace mervo
