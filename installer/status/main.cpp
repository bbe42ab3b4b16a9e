/*
 * Passes the command line to status_main and exits with its result.
 */
#include "installer/status/status.h"

int main(int argc, char **argv) { return status_main(argc, argv); }
