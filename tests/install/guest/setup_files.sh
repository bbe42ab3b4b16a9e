# Host side, before the boot: the files the install cases need in the guest.
guest_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p files
cp "$KIT_BUILD_DIR/tests/install/install_check" files/
cp "$KIT_BUILD_DIR/images/boot.bin" "$KIT_BUILD_DIR/images/loader.bin" files/
cp "$guest_dir/install_lib.sh" files/
