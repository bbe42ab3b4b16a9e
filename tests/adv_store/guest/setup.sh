# Host side, before the boot: two btrfs drives (one with an ADV in device
# sectors 126 and 127, one fresh), a FAT drive, and the expected bytes.
tool="$KIT_BUILD_DIR/tests/adv_store/adv_block_tool"
[ -x "$tool" ] || { echo "missing fixture tool $tool (build the tree first)"; exit 1; }
for t in mkfs.btrfs mkfs.fat truncate dd; do
    command -v "$t" >/dev/null || { echo "missing tool: $t"; exit 1; }
done
mkdir -p files

truncate -s 256M btrfs-installed.img btrfs-fresh.img
mkfs.btrfs -q -f btrfs-installed.img >/dev/null 2>&1
mkfs.btrfs -q -f btrfs-fresh.img >/dev/null 2>&1
"$tool" installed.adv "1:old once" 2:label 7:keep
dd if=installed.adv of=btrfs-installed.img bs=512 seek=126 conv=notrunc status=none
"$tool" files/expected-installed.adv 2:label 7:keep "1:btrfs once"
# No valid ADV on the fresh device: the change starts from an empty one.
"$tool" files/expected-fresh.adv "2:from btrfs"

truncate -s 64M fat.img
mkfs.fat -F 16 fat.img >/dev/null
"$tool" --loader files/loader.sys "1:old once" 2:label
"$tool" --loader files/expected-loader.sys 2:label "1:fat once"
