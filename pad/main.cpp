/*
 * Runs the pad with the tunnel module attached and exits with run_pad's code.
 */
#include "pad/frontend.h"
#include "pad/state.h"
#include "pad/tunnel_start.h"

int main(int argc, char** argv) {
  static mervo::PadState state;
  mervo::use_tunnel_module(state);
  int code = mervo::run_pad(argc, argv, state);
  // _Exit skips stream flushing and static destructors, so all output is flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}
