; A partition boot sector for the master-boot-record tests: reports on the
; first serial port what it was started with, then the closing line.
;   probe N dl=0080 ds=0000 si=07CE bp=07CE es=0000 di=0000 sp=7C00 lba=00001000
; N is the byte at offset 2 (the tests write a digit per partition), lba the
; start LBA read from the partition entry at DS:SI. Assembled with -DENTRY,
; the line goes on with the 16 bytes at DS:SI in memory order and the qword
; at ES:DI+32 (a GPT entry's starting LBA) as a number:
;   ... lba=00001000 entry=80FEFFFFEE... gpt=0000000000001000
; The code stays below byte 440, so that the probe can also be a disk's
; first sector in front of its partition table.
bits 16
org 0x7c00

start:
        jmp short probe
marker  db '?'

probe:
        mov [cs:r_ds], ds
        mov [cs:r_si], si
        mov [cs:r_bp], bp
        mov [cs:r_es], es
        mov [cs:r_di], di
        mov [cs:r_sp], sp
        mov [cs:r_dx], dx
        mov byte [cs:r_dx+1], 0 ; DL only
        mov eax, [si+8]
        mov [cs:r_lba], eax
%ifdef ENTRY
        push ds
        push si
        push es
        pop ds
        lea si, [di+32]
        push cs
        pop es
        mov di, r_gpt
        mov cx, 8
        rep movsb
        pop si
        pop ds
        mov cl, 16              ; on into r_entry
        rep movsb
%endif
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        cld

        mov si, s_probe
        call puts
        mov al, [marker]
        call putc
        mov bx, fields
.field:
        mov si, [bx]            ; label
        test si, si
        jz .lba
        call puts
        mov si, [bx+2]          ; value
        mov ax, [si]
        call hex16
        add bx, 4
        jmp short .field
.lba:
        mov si, s_lba
        call puts
        mov ax, [r_lba+2]
        call hex16
        mov ax, [r_lba]
        call hex16
%ifdef ENTRY
        mov si, s_entry
        call puts
        mov si, r_entry
        mov cx, 16
.byte:
        lodsb
        push cx
        mov ah, al
        mov cx, 2
        call hexn
        pop cx
        loop .byte
        mov si, s_gpt
        call puts
        mov bx, r_gpt + 8
.word:
        dec bx
        dec bx
        mov ax, [bx]
        call hex16
        cmp bx, r_gpt
        ja .word
%endif
        mov si, s_end
        call puts
.halt:
        hlt
        jmp short .halt

; AX as four hex digits; hexn: the top CX digits of AX.
hex16:
        mov cx, 4
hexn:
.digit:
        rol ax, 4
        push ax
        and al, 15
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:
        call putc
        pop ax
        loop .digit
        ret

puts:
        lodsb
        test al, al
        jz .done
        call putc
        jmp short puts
.done:
        ret

putc:
        pusha
        mov ah, 0x01
        xor dx, dx
        int 0x14
        popa
        ret

s_probe db "probe ", 0
s_dl    db " dl=", 0
s_ds    db " ds=", 0
s_si    db " si=", 0
s_bp    db " bp=", 0
s_es    db " es=", 0
s_di    db " di=", 0
s_sp    db " sp=", 0
s_lba   db " lba=", 0
%ifdef ENTRY
s_entry db " entry=", 0
s_gpt   db " gpt=", 0
%endif
s_end   db 13, 10, "Press a key", 13, 10, 0

fields  dw s_dl, r_dx, s_ds, r_ds, s_si, r_si, s_bp, r_bp, s_es, r_es, s_di, r_di, s_sp, r_sp, 0

r_ds    dw 0
r_si    dw 0
r_bp    dw 0
r_es    dw 0
r_di    dw 0
r_sp    dw 0
r_dx    dw 0
r_lba   dd 0
%ifdef ENTRY
r_gpt   times 8 db 0
r_entry times 16 db 0
%endif

        times 440-($-$$) db 0   ; an error here: the code outgrew 440 bytes
        times 510-($-$$) db 0
        dw 0xAA55
