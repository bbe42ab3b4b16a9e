; Boot sector template (512 bytes), run by the BIOS at 0000:7C00.
;
; The installer fills the parameter block (bytes 11-89), the number of the
; loader's first sector (the operands at BOOT_LBA_LOW_OFFSET and
; BOOT_LBA_HIGH_OFFSET of images/layout.h) and optionally the RAID patch at
; BOOT_RAID_PATCH_OFFSET. On FAT only bytes 0-10 and 90-509 of this template reach
; the disk, on NTFS bytes 0-2 and 84-509: the file system keeps its own
; parameter block, whose geometry and hidden-sector fields sit at the same
; offsets.
;
; The code reads the loader's first sector (its number plus the partition
; start) to 0000:8000, checks the boot signature in its patch area and
; jumps there with
;   DL  = BIOS drive number
;   ESI = partition start (hidden sectors)
;   AL  = 1 when the BIOS has extended reads (INT 13h AH=42h), else 0
;   CX  = sectors per track, BX = heads (only meaningful when AL = 0)
bits 16
%include "put_char.inc"
%include "layout.inc"     ; generated from images/layout.h
org 0x7c00

; Everything below is addressed from BP = 0x7C00: the parameter block
; fields at positive offsets, scratch variables just below the sector.
BPB_SPT         equ 0x18                ; BPB_SecPerTrk
BPB_HEADS       equ 0x1a                ; BPB_NumHeads
BPB_HIDDEN      equ 0x1c                ; BPB_HiddSec
v_drive         equ -8
v_lba           equ -7
v_spt           equ -6
v_heads         equ -4
STACK_TOP       equ 0x7c00 - 16
LOADER          equ LOADER_BASE
LOADER_BOOTSIG  equ LOADER + PATCH_AREA_OFFSET + PA_BOOT_SIGNATURE

start:
        jmp short boot_code     ; 0-1
        nop                     ; 2
        db "TARVOKEN"           ; 3-10: OEM name
        times 90-($-$$) db 0    ; 11-89: parameter block, filled at install

boot_code:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, STACK_TOP
        sti
        cld
        jmp 0:.normalised       ; some BIOSes enter at 07C0:0000
.normalised:
        mov bp, 0x7c00
        mov [bp+v_drive], dl
        mov byte [bp+v_lba], 0

        ; Extended disk services?
        mov ah, 0x41
        mov bx, 0x55aa
        int 0x13
        jc .geometry
        cmp bx, 0xaa55
        jne .geometry
        test cl, 1
        jz .geometry
        inc byte [bp+v_lba]

.geometry:
        ; CHS geometry from the BIOS, else from the parameter block.
        mov ah, 0x08
        mov dl, [bp+v_drive]
        xor di, di
        int 0x13
        push ds
        pop es
        jc .from_bpb
        and cx, 0x3f
        jz .from_bpb
        movzx ax, dh
        inc ax
        jmp short .have_geometry
.from_bpb:
        mov cx, [bp+BPB_SPT]
        mov ax, [bp+BPB_HEADS]
.have_geometry:
        mov [bp+v_spt], cx
        mov [bp+v_heads], ax
        jmp short load_loader

; CHS half of read_sector: converts EDX:EAX with the geometry found above
; (never dividing by zero) and reads one sector.
chs_read:
        test edx, edx           ; beyond CHS reach
        jnz .no_chs
        movzx ecx, word [bp+v_spt]
        jecxz .no_chs
        div ecx                 ; eax = track, edx = sector index
        mov bx, dx
        inc bx                  ; sector 1..63
        movzx ecx, word [bp+v_heads]
        jecxz .no_chs
        xor edx, edx
        div ecx                 ; eax = cylinder, edx = head
        cmp eax, 1023
        ja .no_chs
        mov ch, al
        shl ah, 6
        or bl, ah
        mov cl, bl
        mov dh, dl
        mov dl, [bp+v_drive]
        mov bx, LOADER
        mov ax, 0x0201
        int 0x13
        jmp read_sector.result
.no_chs:
        popad
        stc
        ret

msg_disk        db "Disk error", 13, 10, 0
msg_no_loader   db "No loader", 13, 10, 0

        times BOOT_LBA_LOW_OFFSET - 2 - ($-$$) db 0x90
load_loader:
        mov eax, 0xDEADBEEF     ; first loader sector, low 32 bits
        assert_at start, BOOT_LBA_LOW_OFFSET + 4
        mov edx, 0xFEEDFACE     ; first loader sector, high 32 bits
        assert_at start, BOOT_LBA_HIGH_OFFSET + 4
        add eax, [bp+BPB_HIDDEN]
        adc edx, 0
        call read_sector
        mov si, msg_disk
        jc .fail
        mov si, msg_no_loader
        cmp dword [LOADER_BOOTSIG], LOADER_BOOT_SIGNATURE
        jne .fail
        mov dl, [bp+v_drive]
        mov esi, [bp+BPB_HIDDEN]
        mov al, [bp+v_lba]
        mov cx, [bp+v_spt]
        mov bx, [bp+v_heads]
        jmp 0:LOADER
.fail:
        call print
        cmp byte [boot_failed+1], 0x16  ; after the RAID patch: no key wait
        jne boot_failed
        mov si, msg_key
        call print
        xor ah, ah              ; INT 16h function 0: wait for a key
        jmp short boot_failed

; Reads device sector EDX:EAX to 0000:8000, three tries.
; Out: CF set on failure.
read_sector:
        mov di, 3
.try:
        pushad
        cmp byte [bp+v_lba], 0
        je chs_read
        push edx                ; packet: sector number
        push eax
        push ds                 ; buffer segment 0
        push word LOADER        ; buffer offset
        push word 1             ; one sector
        push word 16            ; packet size
        mov si, sp
        mov dl, [bp+v_drive]
        mov ah, 0x42
        int 0x13
        lea sp, [si+16]
.result:
        popad
        jnc .done
        dec di
        stc
        jz .done
        pushad                  ; reset the drive and try again
        xor ax, ax
        mov dl, [bp+v_drive]
        int 0x13
        popad
        jmp short .try
.done:
        ret

        times BOOT_RAID_PATCH_OFFSET-($-$$) db 0
; With AH = 0 from the path above; after the RAID patch AH is whatever
; print left, which INT 18h ignores.
boot_failed:
        int 0x16                ; RAID patch point (CD 18 replaces CD 16)
        int 0x19

; Prints the NUL-terminated text at SI on the screen and the first serial
; port.
print:
        pusha
.next:
        lodsb
        test al, al
        jz .done
        PUT_CHAR
        jmp short .next
.done:
        popa
        ret

msg_key         db "Press a key", 13, 10, 0

        times 510-($-$$) db 0
        dw 0xAA55
