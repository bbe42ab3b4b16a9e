; Loader image (36864 bytes, 72 sectors). The installer reaches into it only
; through the patch area at offset 24 and the extension it points at.
;
; The boot sector loads sector 0 of this image to 0000:8000 and jumps there
; with DL = drive, ESI = partition start, AL = 1 when extended disk services
; exist, CX = sectors per track and BX = heads. Sector 0 loads the other 71
; sectors through the extent table, checks the image checksum and goes on to
; the rest of the loader, which shows the settings block (ADV) and clears a
; boot-once command.
bits 16
org 0

IMAGE_SIZE      equ 36864
IMAGE_SECTORS   equ IMAGE_SIZE / 512
EXT_OFFSET      equ 12454
DIR_OFFSET      equ 12476
DIR_SIZE        equ 256
SUBVOL_OFFSET   equ 12732
SUBVOL_SIZE     equ 256
ADV_PTR_OFFSET  equ 14232
EXTENTS_OFFSET  equ 494
EXTENT_SLOTS    equ 192
EXTENT_SIZE     equ 10
MAX_PER_READ    equ 127

LOAD_SEG        equ 0x0800          ; the image runs at 0800:0000
STACK_TOP       equ 0xfff0          ; SS = LOAD_SEG, above image and buffers

; ADV layout (two 512-byte copies).
ADV_HEAD_MAGIC  equ 0x5A2D2FA5
ADV_TAIL_MAGIC  equ 0xDD28BF64
ADV_CHECK       equ 0xA3041767
ADV_PAYLOAD     equ 500
TAG_BOOT_ONCE   equ 1
TAG_MENU_SAVE   equ 2

; Memory after the image (not covered by the checksum). The variables are
; addressed from BP = VARS (SS = DS).
ADV_BUF         equ IMAGE_SIZE      ; 1024 bytes: copy 1, copy 2
VARS            equ ADV_BUF + 1024
v_part          equ 0               ; dword: partition start
v_drive         equ 4
v_lba           equ 5
v_spt           equ 6
v_heads         equ 8
v_count         equ 10
v_op            equ 12              ; 0 read, 1 write
v_tries         equ 13
v_dest          equ 14              ; next load segment
v_left          equ 16              ; image sectors still to load
v_once          equ 18              ; a boot-once record was shown

start:
        jmp LOAD_SEG:stage1     ; the boot sector enters at 0000:8000
msg_key         db "Press a key", 13, 10, 0
        times 24-($-$$) db 0
patch_area:
        dd 0x3EB202FE           ; signature
        dd 0x6F42F3A1           ; boot signature
image_sectors:  dw 0
adv_sector_count: dw 0
image_words:    dd 0
image_checksum: dd 0
max_per_read:   dw MAX_PER_READ
        dw EXT_OFFSET           ; extension_offset

stage1:
        cli
        mov bp, LOAD_SEG        ; keep AL, BX, CX, DL and ESI
        mov ds, bp
        mov es, bp
        mov ss, bp
        mov sp, STACK_TOP
        mov bp, VARS
        sti
        cld
        mov [bp+v_part], esi
        mov [bp+v_drive], dl
        mov [bp+v_lba], al
        mov [bp+v_spt], cx
        mov [bp+v_heads], bx
        mov byte [bp+v_op], 0

        ; Load the extents in table order into consecutive memory after
        ; this sector, each at offset 0 of a fresh segment. Slot k lies
        ; below image byte 512 * (k + 1), so it is in memory by the time
        ; it is read.
        mov si, extents
        mov word [bp+v_dest], LOAD_SEG + 512 / 16
        mov word [bp+v_left], IMAGE_SECTORS - 1
.slot:
        cmp si, extents + EXTENT_SLOTS * EXTENT_SIZE
        jae .loaded
        mov cx, [si+8]
        jcxz .loaded
        mov eax, [si]
        mov edx, [si+4]
.chunk:                         ; EDX:EAX next sector, CX left in the extent
        mov bx, [max_per_read]  ; 1..127, anything else counts as 127
        dec bx
        cmp bx, MAX_PER_READ - 1
        jbe .max_ok
        mov bx, MAX_PER_READ - 1
.max_ok:
        inc bx
        cmp bx, cx
        jbe .size_ok
        mov bx, cx
.size_ok:
        cmp bx, [bp+v_left]
        ja bad_extents
        push cx
        mov cx, bx
        mov es, [bp+v_dest]
        call disk_io
        jc read_error
        sub [bp+v_left], cx
        mov bx, cx
        shl bx, 5
        add [bp+v_dest], bx
        movzx ebx, cx
        add eax, ebx
        adc edx, 0
        pop bx
        sub bx, cx
        mov cx, bx
        jnz .chunk
        add si, EXTENT_SIZE
        jmp .slot
.loaded:
        push ds
        pop es
        cmp word [bp+v_left], 0
        jne bad_extents

        ; The image's words must add up to the patch-area signature.
        mov ecx, IMAGE_SIZE / 4
        cmp [image_words], ecx
        jne bad_checksum
        xor ebx, ebx
        xor si, si
.sum:
        lodsd
        add ebx, eax
        loop .sum
        cmp ebx, [patch_area]
        jne bad_checksum
        jmp stage2

bad_extents:
        mov si, msg_extents
        jmp short fatal
read_error:
        mov si, msg_read
        jmp short fatal
bad_checksum:
        mov si, msg_checksum
fatal:
        call print
give_up:
        mov si, msg_key
        call print
        xor ax, ax
        int 0x16
        int 0x18

; Reads or writes ([bp+v_op]) CX sectors (1..127) from device sector EDX:EAX
; (relative to the partition) at ES:0000, three tries.
; Out: CF clear and CX = sectors done (at least 1), or CF set.
disk_io:
        mov byte [bp+v_tries], 3
.again:
        call disk_once
        jnc .done
        dec byte [bp+v_tries]
        stc
        jz .done
        pusha                   ; reset the drive and try again
        xor ax, ax
        mov dl, [bp+v_drive]
        int 0x13
        popa
        jmp short .again
.done:
        ret

disk_once:
        pushad
        mov [bp+v_count], cx
        add eax, [bp+v_part]
        adc edx, 0
        cmp byte [bp+v_lba], 0
        je .chs
        push edx                ; packet: sector number
        push eax
        push es                 ; buffer
        push word 0
        push cx                 ; count
        push word 16            ; packet size
        mov si, sp
        mov dl, [bp+v_drive]
        mov ax, 0x4200
        add ah, [bp+v_op]
        int 0x13
        lea sp, [si+16]
        jmp short .done
.chs:
        test edx, edx           ; beyond CHS reach
        jnz .fail
        movzx ebx, word [bp+v_spt]
        test bx, bx
        jz .fail
        div ebx                 ; eax = track, edx = sector index
        mov word [bp+v_count], 1 ; one sector a call: no track crossing
        mov di, dx
        inc di                  ; sector 1..63
        movzx ebx, word [bp+v_heads]
        test bx, bx
        jz .fail
        xor edx, edx
        div ebx                 ; eax = cylinder, edx = head
        cmp eax, 1023
        ja .fail
        mov ch, al
        shl ah, 6
        mov bx, di
        or bl, ah
        mov cl, bl
        mov dh, dl
        mov dl, [bp+v_drive]
        mov al, [bp+v_count]
        mov ah, 0x02
        add ah, [bp+v_op]
        xor bx, bx
        int 0x13
.done:
        popad
        mov cx, [bp+v_count]
        ret
.fail:
        popad
        stc
        ret

; Prints the NUL-terminated text at DS:SI on the screen and COM1.
print:
        pusha
.next:
        lodsb
        test al, al
        jz .done
        call putc
        jmp short .next
.done:
        popa
        ret

putc:
        pusha
        push ax
        mov ah, 0x0e
        mov bx, 7
        int 0x10
        pop ax
        mov ah, 0x01
        xor dx, dx
        int 0x14
        popa
        ret

msg_read        db "Disk error", 13, 10, 0
msg_extents     db "Bad extents", 13, 10, 0
msg_checksum    db "Checksum error", 13, 10, 0

        times EXTENTS_OFFSET-($-$$) db 0
extents:
        times EXTENT_SLOTS*EXTENT_SIZE db 0

; ---------------------------------------------------------------------------
; The rest of the loader, reached once the whole image is in memory.
stage2:
        mov si, msg_started
        call print
        call show_disk
        mov si, msg_directory
        call print
        mov si, directory
        mov cx, DIR_SIZE - 1
        call print_bounded
        call newline
        cmp byte [subvolume], 0
        je .no_subvolume
        mov si, msg_subvolume
        call print
        mov si, subvolume
        mov cx, SUBVOL_SIZE - 1
        call print_bounded
        call newline
.no_subvolume:
        call load_adv
        jc .no_adv
        call show_adv
        cmp byte [bp+v_once], 0
        je .finish
        ; Boot-once means once: drop the record and write both copies back.
        call drop_boot_once
        call adv_finalize
        call store_adv
        mov si, msg_once_cleared
        jnc .report
        mov si, msg_adv_write
.report:
        call print
        jmp short .finish
.no_adv:
        mov si, msg_no_adv
        call print
.finish:
        mov si, msg_nothing
        call print
        jmp give_up

; Tells how the disk is read: the BIOS drive number, and extended reads or
; the CHS geometry in use.
show_disk:
        mov si, msg_drive
        call print
        mov al, [bp+v_drive]
        call print_hex8
        mov si, msg_lba
        cmp byte [bp+v_lba], 0
        jne .done
        mov si, msg_chs
        call print
        mov ax, [bp+v_heads]
        call print_dec
        mov si, msg_heads
        call print
        mov ax, [bp+v_spt]
        call print_dec
        mov si, msg_spt
.done:
        jmp print

; Prints AX in decimal.
print_dec:
        pusha
        xor cx, cx
        mov bx, 10
.digit:
        xor dx, dx
        div bx
        push dx
        inc cx
        test ax, ax
        jnz .digit
.out:
        pop ax
        add al, '0'
        call putc
        loop .out
        popa
        ret

; Prints AL as two hex digits.
print_hex8:
        pusha
        mov ah, al
        shr al, 4
        call .nibble
        mov al, ah
        and al, 0x0f
        call .nibble
        popa
        ret
.nibble:
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'a' - '9' - 1
.put:
        jmp putc

; Prints at most CX bytes from DS:SI, stopping at a NUL.
print_bounded:
        pusha
        jcxz .done
.next:
        lodsb
        test al, al
        jz .done
        call putc
        loop .next
.done:
        popa
        ret

newline:
        push si
        mov si, msg_newline
        call print
        pop si
        ret

; Reads both ADV sectors and keeps the first valid copy in copy 1.
; Out: CF set when neither copy is valid.
load_adv:
        mov di, ADV_BUF         ; a failed read leaves an invalid copy
        mov cx, 512
        xor ax, ax
        rep stosw
        mov byte [bp+v_op], 0
        mov bx, LOAD_SEG + ADV_BUF / 16
        mov si, adv_sectors
        call adv_sector_io
        mov bx, LOAD_SEG + (ADV_BUF + 512) / 16
        mov si, adv_sectors + 8
        call adv_sector_io
        mov si, ADV_BUF
        call adv_valid
        jnc .done
        mov si, ADV_BUF + 512
        call adv_valid
        jc .done
        mov di, ADV_BUF
        mov cx, 256
        rep movsw
        clc
.done:
        ret

; Transfers one ADV sector: sector number at DS:SI, buffer segment BX.
; Out: CF as disk_io.
adv_sector_io:
        pushad
        mov eax, [si]
        mov edx, [si+4]
        mov es, bx
        mov cx, 1
        call disk_io
        push ds
        pop es
        popad
        ret

; CF clear when the copy at DS:SI has both magics and a good checksum.
adv_valid:
        pushad
        cmp dword [si], ADV_HEAD_MAGIC
        jne .bad
        cmp dword [si+508], ADV_TAIL_MAGIC
        jne .bad
        add si, 4
        mov cx, 126
        xor ebx, ebx
.sum:
        lodsd
        add ebx, eax
        loop .sum
        cmp ebx, ADV_CHECK
        jne .bad
        popad
        clc
        ret
.bad:
        popad
        stc
        ret

; Shows the boot-once command and the menu-save label of copy 1 and sets
; [bp+v_once] when a boot-once record is there.
show_adv:
        mov byte [bp+v_once], 0
        mov si, ADV_BUF + 8
        mov cx, ADV_PAYLOAD     ; room left
.walk:
        cmp cx, 2
        jb .done
        mov al, [si]
        test al, al
        jz .done
        movzx bx, byte [si+1]
        add bx, 2               ; record size
        cmp bx, cx
        ja .done                ; runs past the payload
        mov di, msg_once
        cmp al, TAG_BOOT_ONCE
        jne .not_once
        mov byte [bp+v_once], 1
        jmp short .show
.not_once:
        mov di, msg_menu
        cmp al, TAG_MENU_SAVE
        jne .next
.show:
        push si
        push cx
        mov cx, bx
        sub cx, 2
        xchg si, di
        call print
        lea si, [di+2]
        call print_data
        call newline
        pop cx
        pop si
.next:
        add si, bx
        sub cx, bx
        jmp short .walk
.done:
        ret

; Prints CX bytes from DS:SI.
print_data:
        pusha
        jcxz .done
.next:
        lodsb
        call putc
        loop .next
.done:
        popa
        ret

; Removes every boot-once record from copy 1's record list and zeroes the
; bytes after the list.
drop_boot_once:
        mov di, ADV_BUF + 8
        mov cx, ADV_PAYLOAD
.walk:
        cmp cx, 2
        jb .zero
        mov al, [di]
        test al, al
        jz .zero
        movzx bx, byte [di+1]
        add bx, 2
        cmp al, TAG_BOOT_ONCE
        jne .other
        cmp bx, cx
        jae .zero               ; reaches the end: overwrite it
        push cx                 ; move the rest down over the record
        push di
        lea si, [di+bx]
        sub cx, bx
        rep movsb
        pop di
        pop cx
        jmp short .walk
.other:
        cmp bx, cx
        ja .zero                ; damaged: overwrite from here
        add di, bx
        sub cx, bx
        jmp short .walk
.zero:
        xor al, al
        rep stosb
        ret

; Magics and checksum of copy 1, then copy 1 over copy 2.
adv_finalize:
        mov dword [ADV_BUF], ADV_HEAD_MAGIC
        mov dword [ADV_BUF + 508], ADV_TAIL_MAGIC
        mov si, ADV_BUF + 8
        mov cx, ADV_PAYLOAD / 4
        xor ebx, ebx
.sum:
        lodsd
        add ebx, eax
        loop .sum
        mov eax, ADV_CHECK
        sub eax, ebx
        mov [ADV_BUF + 4], eax
        mov si, ADV_BUF
        mov di, ADV_BUF + 512
        mov cx, 256
        rep movsw
        ret

; Writes copy 1 and copy 2 to their sectors. Out: CF set on any failure.
store_adv:
        mov byte [bp+v_op], 1
        mov bx, LOAD_SEG + ADV_BUF / 16
        mov si, adv_sectors
        call adv_sector_io
        jc .done
        mov bx, LOAD_SEG + (ADV_BUF + 512) / 16
        mov si, adv_sectors + 8
        call adv_sector_io
.done:
        mov byte [bp+v_op], 0
        ret

msg_started     db "TARVOKEN loader started", 13, 10, 0
msg_drive       db "disk: BIOS drive 0x", 0
msg_lba         db ", extended reads", 13, 10, 0
msg_chs         db ", CHS ", 0
msg_heads       db " heads, ", 0
msg_spt         db " sectors per track", 13, 10, 0
msg_directory   db "directory: ", 0
msg_subvolume   db "subvolume: ", 0
msg_once        db "boot-once: ", 0
msg_menu        db "menu-save: ", 0
msg_once_cleared db "boot-once command cleared", 13, 10, 0
msg_adv_write   db "TARVOKEN: cannot write the ADV back", 13, 10, 0
msg_no_adv      db "no valid ADV", 13, 10, 0
msg_nothing     db "Nothing further to boot.", 13, 10, 0
msg_newline     db 13, 10, 0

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
