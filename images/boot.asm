; Boot sector template (512 bytes). The installer fills the parameter block
; (bytes 11-89), the loader's first sector number (the operands at 282 and
; 288) and optionally the RAID patch at 458.
bits 16
org 0x7c00

start:
        jmp short boot_code     ; 0-1
        nop                     ; 2
        db "TARVOKEN"           ; 3-10: OEM name
        times 90-($-$$) db 0    ; 11-89: parameter block, filled at install

boot_code:
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7c00
        sti
        times 280-($-$$) nop
        mov eax, 0xDEADBEEF     ; operand at 282: loader sector, low 32 bits
        mov edx, 0xFEEDFACE     ; operand at 288: loader sector, high 32 bits
boot_failed:
        times 458-($-$$) nop
        int 0x16                ; 458: RAID patch point (CD 18 replaces CD 16)
        int 0x19
        times 510-($-$$) db 0
        dw 0xAA55
