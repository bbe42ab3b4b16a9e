#include "installer/discovery/fs_kind.h"

int fs_kind = FS_NONE;
