; Loader image (36864 bytes, 72 sectors). The installer reaches into it only
; through the patch area at offset 24 and the extension it points at.
bits 16
org 0

IMAGE_SIZE      equ 36864
EXT_OFFSET      equ 12454
DIR_OFFSET      equ 12476
DIR_SIZE        equ 256
SUBVOL_OFFSET   equ 12732
SUBVOL_SIZE     equ 256
ADV_PTR_OFFSET  equ 14232
EXTENTS_OFFSET  equ 494
EXTENT_SLOTS    equ 192

start:
        jmp near entry
        times 24-($-$$) db 0
patch_area:
        dd 0x3EB202FE           ; signature
        dd 0x6F42F3A1           ; boot signature
        dw 0                    ; image_sectors
        dw 0                    ; adv_sector_count
        dd 0                    ; image_words
        dd 0                    ; image_checksum
        dw 127                  ; max_sectors_per_read
        dw EXT_OFFSET           ; extension_offset
entry:
        cli
        hlt
        jmp entry

        times EXTENTS_OFFSET-($-$$) db 0
extents:
        times EXTENT_SLOTS*10 db 0

        times EXT_OFFSET-($-$$) db 0
patch_extension:
        dw ADV_PTR_OFFSET
        dw DIR_OFFSET
        dw DIR_SIZE
        dw SUBVOL_OFFSET
        dw SUBVOL_SIZE
        dw EXTENTS_OFFSET
        dw EXTENT_SLOTS
        dw 282                  ; boot_lba_low_offset
        dw 288                  ; boot_lba_high_offset
        dw 458                  ; raid_patch_offset
        dw 0
directory:
        times DIR_SIZE db 0
subvolume:
        times SUBVOL_SIZE db 0

        times ADV_PTR_OFFSET-($-$$) db 0
adv_sectors:
        dq 0, 0

        times IMAGE_SIZE-($-$$) db 0
