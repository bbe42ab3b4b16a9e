# Reads what fsck.fat -n says of a FAT volume and prints only the lines
# that tell of damage, dropping what a power cut while the volume was
# mounted legitimately leaves: the dirty bit; the free-cluster count that
# Linux keeps in FAT32's information sector as a hint and writes late; and
# FAT32's backup boot sector, which keeps the file system's own boot code
# (a difference outside the bytes the kit's boot sector writes, 0-10 and
# 90-509, and the dirty flag Linux keeps at byte 65, is printed). With
# -v cut=1 also what a cut within the temporary loader file's sync leaves:
# its entry, its chain and the two FAT copies out of step.
function kit_byte(o) { return o <= 10 || o == 65 || (o >= 90 && o <= 509) }
/^fsck\.fat / || /^Dirty bit is set/ || /^ *Automatically removing dirty bit/ { block = ""; next }
/^Leaving filesystem unchanged/ || /^$/ || /: [0-9]+ files, [0-9]+\/[0-9]+ clusters$/ { block = ""; next }
/^Cannot initialize conversion/ || /^Using internal CP850/ { next }
/^There are differences between boot sector and its backup/ { block = "backup"; next }
/^This is mostly harmless/ && block == "backup" { next }
/^Free cluster summary (wrong|uninitialized)/ { block = "free"; next }
cut && (/^\/boot\/mevrodi\.tmp$/ || /^FATs differ but appear to be intact/) { block = "tmp"; next }
cut && /^Reclaimed [0-9]+ unused clusters/ { next }
/^  / && block != "" {
    if (block == "backup") {
        n = split($0, f, /[ ,]+/)
        for (i = 1; i <= n; i++)
            if (f[i] ~ /^[0-9]+:/ && !kit_byte(f[i] + 0))
                print "the backup boot sector differs at byte " (f[i] + 0)
    }
    next
}
{ block = ""; print }
