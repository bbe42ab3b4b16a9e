#include <cstring>

#include "installer/cli/cli.h"
#include "installer/cli/editor_password.h"

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--editor-password"))
        return editor_password_main(argc, argv);
    return quintaro_main(argc, argv);
}
