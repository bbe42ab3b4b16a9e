; Master boot record for a GPT disk. Only bytes 0-439 (the code) go to the
; disk: bytes 440-509 (disk signature and the protective partition table)
; stay as the disk has them and are zero here, and 510-511 hold 0x55 0xAA so
; that the file is a complete sector.
;
; The BIOS runs it at 0000:7C00 with DL = the boot drive. It moves itself to
; 0000:0600 and reads with INT 13h extended reads only (a GPT disk needs
; them; AH=41h asks the BIOS first, its carry flag set meaning there are
; none, and a read that still fails is a load error). It reads the GPT
; header at LBA 1 and checks it: the signature "EFI PART", a header size of
; at least 92 bytes, partition entries at LBA 2 or beyond, an entry size of
; at least 128 and a multiple of 8, and an entry array (count times size)
; of 1 to 127 sectors. The CRC32s of the header and the array are not checked:
; there is no room for them. It reads the array and takes the first entry
; with a non-zero type GUID and the "legacy BIOS bootable" attribute (bit
; 2), reads that partition's first sector (its 64-bit starting LBA) to
; 0000:7C00, and jumps there with
;   DL    = the drive number the BIOS gave
;   DS:SI = DS:BP = 0000:07BE, a 16-byte legacy-style partition entry made
;           up for the partition over the copy of the disk's first table
;           entry: status 0x80, CHS start FE FF FF, type 0xEE, CHS end as
;           the disk has it, the low 32 bits of the starting LBA and of the
;           sector count (last LBA - first LBA + 1)
;   ES:DI = the partition's GPT entry itself, in the array this code read to
;           0000:7E00 and up (ES = 07C0h, DI = 0200h + index * entry size):
;           the full 64-bit starting LBA is at ES:DI+32, the last LBA at
;           ES:DI+40 (valid until the boot code loads over it)
;   SS:SP = 0000:7C00, CS:IP = 0000:7C00, interrupts on
; A read is tried once. On failure one of the lines
;   "No disk extensions"              AH=41h: no INT 13h extensions
;   "No GPT"                          a header or entry array that fails a check
;   "No legacy bootable partition"
;   "Error loading operating system"  a read failed
;   "Missing operating system"        no 0x55 0xAA at the end of the sector
; and then "Press a key" are printed on the first serial port and the
; screen; a key then hands back to the BIOS (INT 18h).
bits 16
org 0x0600

BASE            equ 0x0600
LEGACY          equ BASE + 446  ; the made-up entry, over the copy of the table
BOOT            equ 0x7c00
HEADER          equ BOOT        ; the GPT header (LBA 1) waits where the boot
                                ; sector will go
ARRAY_SEG       equ BOOT >> 4   ; ARRAY_SEG:0000 is the boot sector's place,
ARRAY           equ 512         ; the entry array follows it (07C0:0200 up to
MAX_SECTORS     equ 127         ; the segment's end, 127 sectors)
BOOT_SIG        equ BOOT + 510

; GPT header fields
H_SIZE          equ 12
H_ENTRIES_LBA   equ 72
H_COUNT         equ 80
H_ENTRY_SIZE    equ 84
; GPT entry fields
E_FIRST         equ 32
E_LAST          equ 40
E_ATTRS         equ 48
LEGACY_BOOTABLE equ 4           ; attribute bit 2

start:
        xor ax, ax
        mov ss, ax              ; no interrupt before the next instruction
        mov sp, BOOT
        mov ds, ax
        mov es, ax
        cld
        mov si, sp
        mov di, BASE
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov bp, dx              ; DL: the drive, for every read
        mov ah, 0x41            ; extended reads?
        mov bx, 0x55aa
        int 0x13
        mov si, msg_no_ext
        jc fail

        xor eax, eax            ; the header: LBA 1, one sector
        cdq
        inc ax
        mov cx, ax
        mov bx, HEADER
        call read
        mov si, msg_no_gpt
        cmp dword [bx], 'EFI '
        jne fail
        cmp dword [bx+4], 'PART'
        jne fail
        cmp dword [bx+H_SIZE], 92 ; the fields used here are in the header
        jb fail
        mov eax, [bx+H_ENTRY_SIZE] ; a high word makes the array too big
        cmp ax, 128
        jb fail
        test al, 7
        jnz fail
        mul dword [bx+H_COUNT]
        test edx, edx
        jnz fail
        dec eax                 ; 1 to MAX_SECTORS * 512 bytes
        cmp eax, MAX_SECTORS * 512
        jae fail
        shr ax, 9
        inc ax
        xchg ax, cx             ; sectors
        mov eax, [bx+H_ENTRIES_LBA]
        mov edx, [bx+H_ENTRIES_LBA+4]
        cmp eax, 2              ; after the header (a high dword with a
        jb fail                 ; low one below 2 is no sane place either)
        push ARRAY_SEG
        pop es
        mov bx, ARRAY
        call read

        mov di, bx              ; the first legacy bootable entry in use
        mov cx, [HEADER+H_COUNT]
.entry:
        test byte [es:di+E_ATTRS], LEGACY_BOOTABLE
        jz .next
        mov eax, [es:di]
        or eax, [es:di+4]
        or eax, [es:di+8]
        or eax, [es:di+12]
        jnz found
.next:
        add di, [HEADER+H_ENTRY_SIZE]
        loop .entry
        mov si, msg_no_legacy
fail:
        call print
        mov si, msg_key
        call print
        xor ah, ah
        int 0x16
        int 0x18
        jmp short $

found:
        mov si, LEGACY
        mov dword [si], 0xfffffe80    ; active, CHS start FE FF FF
        mov byte [si+4], 0xee         ; type
        mov eax, [es:di+E_FIRST]
        mov [si+8], eax
        mov ecx, [es:di+E_LAST]       ; sectors: last - first + 1
        sub ecx, eax
        inc ecx
        mov [si+12], ecx
        mov edx, [es:di+E_FIRST+4]
        mov cx, 1
        xor bx, bx              ; ES:0000 is 0000:7C00
        call read
        mov si, msg_missing
        cmp word [BOOT_SIG], 0xaa55
        jne fail_os
        mov si, LEGACY
        mov dx, bp
        mov bp, si
        jmp BOOT                ; CS is 0

load_error:
        mov si, msg_load_error
fail_os:
        call print
        mov si, msg_os
        jmp short fail

; Reads CX sectors from LBA EDX:EAX to ES:BX; goes to load_error when the
; BIOS reports a failure.
read:
        push edx                ; the packet
        push eax
        push es
        push bx
        push cx
        push byte 16
        mov si, sp
        mov ah, 0x42
        mov dx, bp
        int 0x13
        jc load_error
        add sp, 16
        ret

; Prints the text at SI on the first serial port and the screen. The last
; character of a text has bit 7 set.
print:
        lodsb
        push ax
        and al, 0x7f
        mov ah, 0x01            ; AL comes back
        xor dx, dx
        int 0x14
        mov ah, 0x0e
        xor bx, bx              ; page 0
        int 0x10
        pop ax
        test al, al
        jns print
        ret

msg_no_ext      db "No disk extension", 's' | 0x80
msg_no_gpt      db "No GP", 'T' | 0x80
msg_no_legacy   db "No legacy bootable partitio", 'n' | 0x80
msg_load_error  db "Error loadin", 'g' | 0x80
msg_missing     db "Missin", 'g' | 0x80
msg_os          db " operating syste", 'm' | 0x80
msg_key         db 13, 10, "Press a key", 13, 10 | 0x80

        times 440-($-$$) db 0   ; an error here: the code outgrew its 440 bytes
        times 510-($-$$) db 0
        dw 0xAA55
