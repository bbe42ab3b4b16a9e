#include "installer/cli/cli.h"

int main(int argc, char **argv) { return quintaro_main(argc, argv); }
