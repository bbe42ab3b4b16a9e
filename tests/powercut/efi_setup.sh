# Host side, before the recording boot of the EFI loader's replacement: a
# blank FAT16 file system (the kind an ESP image is made of), the copy the
# log is replayed onto, an empty log device, and the two images: the
# build's EFI loader (the old one, several clusters) and a small stand-in
# with the loader's version marker (the new one).
truncate -s 32M fs.img && mkfs.fat -F 16 fs.img >/dev/null
cp --sparse=always fs.img base.img
truncate -s 64M log.img
mkdir -p files
cp "$KIT_BUILD_DIR/images/tarvokenx64.efi" files/old.efi
cp "$KIT_BUILD_DIR/tests/efi_install/fixture-new.efi" files/new.efi
