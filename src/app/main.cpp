#include "app/cfg/cfg.hpp"
#include "app/util/log.hpp"

int main() {
  kivo::cfg::init();
  kivo::log::info("{}", kivo::cfg::describe(kivo::cfg::CFG));
  return 0;
}
