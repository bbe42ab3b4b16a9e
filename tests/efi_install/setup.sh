# Host side, before the boot: an EFI system partition's file system (FAT32,
# made by the host's mkfs) and the stand-in loader images for the guest.
truncate -s 40M esp.img && mkfs.fat -F 32 -n ESP esp.img >/dev/null
mkdir -p files
for name in old new other; do
    cp "$KIT_BUILD_DIR/tests/efi_install/fixture-$name.efi" files/
done
cp "$KIT_SOURCE_DIR/efi_lib.sh" files/
# A loader image with the kit's jpeg.mod beside it.
mkdir -p files/withmod
cp "$KIT_BUILD_DIR/tests/efi_install/fixture-new.efi" "$KIT_BUILD_DIR/video/readers/jpeg/jpeg.mod" \
    files/withmod/
