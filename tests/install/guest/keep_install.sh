# A working installation for the failing runs that follow: quintaro -i into
# /boot/tk.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount "$KIT_DRIVE1" "$mnt"
mkdir -p "$mnt/boot/tk"
quintaro -i --once "installed" "$mnt/boot/tk" 2>"$KIT_SCRATCH/err" || { cat "$KIT_SCRATCH/err"; die "quintaro -i failed"; }
umount "$mnt"
