/*
 * Hands the command line to Execute and returns 0 afterwards.
 */
#include "cli/root.hpp"

int main(int argc, char** argv) {
  kestrove::cli::Execute(argc, argv);
  return 0;
}
