#include "pad/frontend.h"
#include "pad/state.h"

int main(int argc, char** argv) {
  static mervo::PadState state;
  int code = mervo::run_pad(argc, argv, state);
  std::fflush(nullptr);
  std::_Exit(code);
}
