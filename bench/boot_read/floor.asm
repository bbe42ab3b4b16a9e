; The floor of boot-time reading: a boot sector that reads a list of
; sector runs from the second hard disk (BIOS drive 0x81) with INT 13h
; extended reads, 127 sectors a call into one 64 KiB buffer, as fast as the
; BIOS gives them, and prints "floor: start" and "floor: done" on the
; first serial port around it. Then it starts that disk's own boot sector
; with DL = 0x81, so that the loader installed there reads the same files
; in the same machine run.
;
; Its own disk: this sector, then from sector 1 the run list (63 sectors
; at most): entries of a 32-bit first sector and a 32-bit sector count,
; ended by a count of 0.
bits 16
org 0x600

LIST_SEG equ 0x1000          ; the run list
BUFFER_SEG equ 0x2000        ; where the reads go
PER_CALL equ 127

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    cld
    mov si, 0x7c00           ; out of the way of the next boot sector
    mov di, 0x600
    mov cx, 256
    rep movsw
    jmp 0:relocated

relocated:
    mov [drive], dl
    mov word [dap.count], 63
    mov word [dap.seg], LIST_SEG
    mov dword [dap.lba], 1
    call read                ; the run list, from our own disk
    mov si, msg_start
    call puts
    mov ax, LIST_SEG
    mov fs, ax
    xor bx, bx
next_run:
    mov eax, [fs:bx]
    mov ecx, [fs:bx + 4]
    add bx, 8
    test ecx, ecx
    jz runs_done
.piece:
    mov edx, ecx
    cmp edx, PER_CALL
    jbe .count
    mov edx, PER_CALL
.count:
    mov [dap.count], dx
    mov word [dap.seg], BUFFER_SEG
    mov [dap.lba], eax
    push eax
    push ecx
    push edx
    mov byte [drive], 0x81
    call read
    pop edx
    pop ecx
    pop eax
    add eax, edx
    sub ecx, edx
    jnz .piece
    jmp next_run

runs_done:
    mov si, msg_done
    call puts
    mov word [dap.count], 1
    mov word [dap.seg], 0
    mov word [dap.off], 0x7c00
    mov dword [dap.lba], 0
    call read                ; the second disk's boot sector
    mov dl, 0x81
    jmp 0:0x7c00

; One extended read of the packet at dap from [drive].
read:
    mov si, dap
    mov dl, [drive]
    mov ah, 0x42
    int 0x13
    jc .fail
    ret
.fail:
    mov si, msg_fail
    call puts
.halt:
    hlt
    jmp .halt

puts:
    lodsb
    test al, al
    jz .end
    mov dx, 0x3f8
    out dx, al
    jmp puts
.end:
    ret

msg_start: db "floor: start", 13, 10, 0
msg_done: db "floor: done", 13, 10, 0
msg_fail: db "floor: read error", 13, 10, 0
drive: db 0

align 4
dap:
    db 16, 0
.count: dw 0
.off: dw 0
.seg: dw 0
.lba: dd 0, 0

    times 510 - ($ - $$) db 0
    dw 0xaa55
