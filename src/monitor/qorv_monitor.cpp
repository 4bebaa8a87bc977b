// qorv_monitor: the program's entry point.
// PLACEHOLDER until the command line is built.
#include "common/misc.h"

int main(int argc, char **argv)
{
  (void)argc;
  progname = argv[0];
  return 255;
}
