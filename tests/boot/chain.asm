; A minimal master boot record for the partitioned test disk: starts the
; boot sector of the active partition (extended reads only), as a PC's
; disk would. 446 bytes: the partition table and the signature stay.
bits 16
org 0x0600

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7c00
        sti
        cld
        mov si, 0x7c00          ; make room at 0000:7C00
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:relocated
relocated:
        mov [drive], dl
        mov si, 0x0600 + 446
        mov cx, 4
.find:
        cmp byte [si], 0x80
        je .found
        add si, 16
        loop .find
        jmp short fail
.found:
        mov bp, si
        push dword 0            ; packet: the partition's first sector
        push dword [si+8]
        push ds
        push word 0x7c00
        push word 1
        push word 16
        mov si, sp
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jc fail
        cmp word [0x7dfe], 0xaa55
        jne fail
        mov si, bp              ; DS:SI = partition entry, DL = drive
        mov dl, [drive]
        jmp 0:0x7c00

fail:
        mov si, msg_fail
.next:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x01
        xor dx, dx
        int 0x14
        jmp short .next
.halt:
        hlt
        jmp short .halt

msg_fail        db "chain: cannot start the active partition", 13, 10, "Press a key", 13, 10, 0
drive           db 0

        times 446-($-$$) db 0
