/* The image's SBAT data: the CSV text of the ".sbat" section that a signed
 * first stage reads to revoke whole generations of a component at once.
 * The first line says the format's version, the second names this loader
 * and its generation, raised whenever a fault is fixed that a signed image
 * must no longer be trusted for. */
__attribute__((used, section(".sbat"))) const char sbat_data[] =
    "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
    "tarvoken," KIT_SBAT_GENERATION ",TARVOKEN,tarvoken," KIT_VERSION "," KIT_SBAT_URL "\n";
