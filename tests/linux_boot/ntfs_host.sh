#!/bin/bash
# NTFS through ntfs-3g, all on this host: makes the disk with the payload,
# installs with quintaro, and runs check.sh's boots.
#   ntfs_host.sh BUILD_DIR QUINTARO
set -euo pipefail
export KIT_BUILD_DIR=$1 KIT_QUINTARO=$2
export KIT_SOURCE_DIR=$(cd "$(dirname "$0")" && pwd)
export KIT_ROOT=$(cd "$KIT_SOURCE_DIR/../.." && pwd)
for tool in mkfs.ntfs ntfs-3g ntfscat losetup; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done
work=$KIT_BUILD_DIR/tests/linux_boot/ntfs.work
rm -rf "$work"
mkdir -p "$work/files" "$work/mnt"
cd "$work"
echo ntfs >files/kind
. "$KIT_SOURCE_DIR/payload.sh"
make_payload
truncate -s 128M disk.img
mkfs.ntfs -q -F -f disk.img
(
    loop=$(losetup -f --show disk.img)
    trap 'umount mnt 2>/dev/null; losetup -d "$loop"' EXIT
    ntfs-3g "$loop" mnt -o permissions
    cp -r root/. mnt/
    "$KIT_QUINTARO" -i mnt/boot/tk
)
bash -c 'set -euo pipefail; . "$0"' "$KIT_SOURCE_DIR/check.sh"
cd /
rm -rf "$work"
