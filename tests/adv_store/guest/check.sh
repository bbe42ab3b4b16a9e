# Host side, after the boot: the loader file's FAT directory entry carries
# read-only, hidden and system (attribute byte 0x07).
hits=$(LC_ALL=C grep -obaF 'MEVRODI SYS' fat.img | cut -d: -f1)
[ "$(echo "$hits" | wc -w)" = 1 ] || { echo "expected one directory entry MEVRODI SYS, found: $hits"; exit 1; }
attr=$(od -An -tu1 -j $((hits + 11)) -N1 fat.img | tr -d ' ')
[ "$attr" = 7 ] || { echo "attribute byte of MEVRODI SYS is $attr, not 7"; exit 1; }
