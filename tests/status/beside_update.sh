# In the guest: quintaro-status beside the runs that write one installation
# (an update, a boot-once change and a menu-save change started together)
# on ext4, btrfs and FAT32. Every status read during them exits 0 and finds
# the disk booting: it waits for the run that holds the device instead of
# reading an installation half replaced; no write is lost.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
rounds=16
for kind in ext4 btrfs fat32; do
    img=$KIT_SCRATCH/$kind.img
    case $kind in
    ext4) truncate -s 32M "$img" && mkfs.ext4 -q -F "$img" ;;
    btrfs) truncate -s 128M "$img" && mkfs.btrfs -q -f "$img" >/dev/null ;;
    fat32) truncate -s 64M "$img" && mkfs.fat -F 32 "$img" >/dev/null ;;
    esac
    dev=$(losetup -f --show "$img")
    if [ "$kind" = fat32 ]; then mount_fat "$dev" "$mnt"; else mount "$dev" "$mnt"; fi
    dir=$mnt/boot
    mkdir -p "$dir" "$mnt/loader/entries"
    echo "not a kernel" >"$mnt/vmlinuz"
    printf 'title One\nlinux /vmlinuz\n' >"$mnt/loader/entries/one.conf"
    sync
    quintaro -i "$dir" 2>"$KIT_SCRATCH/err" || { cat "$KIT_SCRATCH/err"; die "$kind: quintaro -i"; }
    for i in $(seq "$rounds"); do
        # The runs and three reads started together, the reads a little
        # apart so that some fall into each run.
        quintaro -U "$dir" 2>"$KIT_SCRATCH/e1" & a=$!
        quintaro --once="one$i" "$dir" 2>"$KIT_SCRATCH/e2" & b=$!
        quintaro --menu-save="one$i" "$dir" 2>"$KIT_SCRATCH/e3" & c=$!
        for s in 1 2 3; do
            quintaro-status "$dir" >"$KIT_SCRATCH/status$s" 2>&1 & r[$s]=$!
            sleep 0.0$((s * 3))
        done
        for s in 1 2 3; do
            st=0
            wait "${r[$s]}" || st=$?
            [ "$st" = 0 ] || { cat "$KIT_SCRATCH/status$s"; die "$kind round $i: quintaro-status exited $st beside the runs"; }
        done
        for p in $a $b $c; do wait "$p" || { cat "$KIT_SCRATCH"/e[123]; die "$kind round $i: a run failed"; }; done
        quintaro-status "$dir" >"$KIT_SCRATCH/status" 2>&1 || { cat "$KIT_SCRATCH/status"; die "$kind round $i: status after the runs"; }
        grep -qx "boot-once: one$i" "$KIT_SCRATCH/status" && grep -qx "menu-save: one$i" "$KIT_SCRATCH/status" ||
            { cat "$KIT_SCRATCH/status"; die "$kind round $i: a change was lost"; }
    done
    umount "$mnt"
    losetup -d "$dev"
    echo "$kind: $rounds rounds, $((rounds * 3)) status reads beside the runs, each found the disk booting"
done
