; Master boot record for a partitioned disk. Only bytes 0-439 (the code) go
; to the disk: bytes 440-509 (disk signature and partition table) stay as
; the disk has them and are zero here, and 510-511 hold 0x55 0xAA so that the
; file is a complete sector.
;
; The BIOS runs it at 0000:7C00 with DL = the boot drive. It moves itself
; to 0000:0600, takes the one active entry (flag 0x80) of the partition
; table, reads that partition's first sector (the entry's 32-bit start LBA)
; to 0000:7C00 and jumps there with
;   DL    = the drive number the BIOS gave
;   DS:SI = DS:BP = the partition's entry in the table at 0000:07BE
;   ES:DI = as the BIOS gave them (the PnP structure, where there is one)
;   SS:SP = 0000:7C00
; The sector is read with INT 13h extended reads when the BIOS has them,
; else with CHS reads in the geometry the BIOS reports, each with a few
; tries and a drive reset between them. On failure one of the lines
;   "Invalid partition table"   a flag other than 0 and 0x80, or two active
;   "No active partition"
;   "Error loading operating system"
;   "Missing operating system"  no 0x55 0xAA at the end of the sector read
; and then "Press a key" are printed on the screen and the first serial
; port; a key then hands back to the BIOS (INT 18h).
;
; Assembled with -DFORCE_CHS the code behaves as on a BIOS without extended
; reads, so that the tests can run the CHS path under a BIOS that has them.
bits 16
%include "put_char.inc"
org 0x0600

BASE            equ 0x0600
TABLE           equ BASE + 446
BOOT            equ 0x7c00
BOOT_SIG        equ BOOT + 510
TRIES           equ 4

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, BOOT
        sti
        push es                 ; for the partition's boot sector
        push di
        mov ds, ax
        mov es, ax
        cld
        mov si, BOOT
        mov di, BASE
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov [drive], dl
        xor bp, bp              ; the active entry
        mov si, TABLE
        mov cx, 4
.scan:
        mov al, [si]
        shl al, 1               ; 0x80: CF and zero, 0: zero, else not zero
        jnz invalid
        jnc .next
        test bp, bp
        jnz invalid
        mov bp, si
.next:
        add si, 16
        loop .scan
        mov si, msg_no_active
        test bp, bp
        jz fail

        mov word [BOOT_SIG], 0  ; a read that brings nothing must not pass

%ifndef FORCE_CHS
        mov ah, 0x41            ; extended reads?
        mov bx, 0x55aa
        mov dl, [drive]
        int 0x13
        jc .geometry
        cmp bx, 0xaa55
        jne .geometry
        test cl, 1
        jnz .read
%endif
.geometry:
        mov ah, 0x08
        mov dl, [drive]
        xor di, di
        int 0x13
        push ds                 ; AH=08h may hand back ES:DI
        pop es
        jc load_error
        and cl, 0x3f
        jz load_error
        mov [spt], cl
        movzx ax, dh
        inc ax
        mov [heads], ax

.read:
        mov di, TRIES
try:
        mov dl, [drive]
        cmp byte [spt], 0       ; set only for CHS reads
        jne chs_read
        push dword 0            ; packet: the entry's LBA, one sector to 0000:7C00
        push dword [bp+8]
        push ds
        push word BOOT
        push word 1
        push word 16
        mov si, sp
        mov ah, 0x42
        int 0x13
        mov sp, BOOT - 4        ; drop the packet, keep the flags
result:
        jnc loaded
        xor ax, ax              ; reset the drive, then again
        mov dl, [drive]
        int 0x13
        dec di
        jnz try
load_error:
        mov si, msg_load_error
        jmp short fail_os

; The entry's LBA in the BIOS geometry: sector 1-63, head, cylinder 0-1023.
chs_read:
        mov eax, [bp+8]
        xor edx, edx
        movzx ecx, byte [spt]
        div ecx                 ; eax = track, edx = sector - 1
        mov bx, dx
        inc bx
        xor edx, edx
        movzx ecx, word [heads]
        div ecx                 ; eax = cylinder, edx = head
        cmp eax, 1023
        ja load_error           ; out of CHS reach: no use trying again
        mov ch, al
        shl ah, 6
        or ah, bl
        mov cl, ah
        mov dh, dl
        mov dl, [drive]
        mov bx, BOOT
        mov ax, 0x0201
        int 0x13
        jmp short result

loaded:
        mov si, msg_missing
        cmp word [BOOT_SIG], 0xaa55
        jne fail_os
        mov si, bp
        mov dl, [drive]
        pop di
        pop es
        jmp 0:BOOT

invalid:
        mov si, msg_invalid
        jmp short fail
fail_os:
        call print
        mov si, msg_os
fail:
        call print
        mov si, msg_key
        call print
        xor ah, ah
        int 0x16
        int 0x18
.halt:
        hlt
        jmp short .halt

; Prints the NUL-terminated text at SI on the screen and the first serial
; port.
print:
        lodsb
        test al, al
        jz .done
        PUT_CHAR
        jmp short print
.done:
        ret

msg_invalid     db "Invalid partition table", 0
msg_no_active   db "No active partition", 0
msg_load_error  db "Error loading", 0
msg_missing     db "Missing", 0
msg_os          db " operating system", 0
msg_key         db 13, 10, "Press a key", 13, 10, 0

drive           db 0
spt             db 0
heads           dw 0

        times 440-($-$$) db 0   ; an error here: the code outgrew its 440 bytes
        times 510-($-$$) db 0
        dw 0xAA55
