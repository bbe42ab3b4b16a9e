#include "installer/efi/efi.h"

int main(int argc, char **argv) { return efi_install_main(argc, argv); }
