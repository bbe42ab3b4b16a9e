; The loader's first sector and its real-mode services.
;
; The boot sector loads sector 0 of the image to 0000:8000 and jumps there
; with DL = drive, ESI = partition start, AL = 1 when extended disk services
; exist, CX = sectors per track and BX = heads. Sector 0 loads the other 71
; sectors through the extent table, checks the image checksum, switches on
; the A20 line, enters 32-bit protected mode and calls loader_main. The C
; code reaches the BIOS through bios_int, which drops back to real mode for
; the call, and starts Linux through linux_enter and other systems' boot
; sectors through chain_enter.
;
; The image is linked at 0x8000 and runs with flat segments: in real mode
; CS = DS = ES = SS = 0, so everything here lies below 0x10000.
bits 16
%include "put_char.inc"

%include "layout.inc"     ; generated from images/layout.h

; What sector 0 learns is kept below the stack for the C code (struct
; boot_info in bios.h) at BOOT_INFO_ADDR, with the BI_ fields.

SEL_CODE32      equ 0x08
SEL_DATA32      equ 0x10
SEL_CODE16      equ 0x18
SEL_DATA16      equ 0x20

extern loader_main, unpack_loader
extern __bss_start, __bss_end
extern run_base, run_limit
extern store_low, store_low_size, store_mid, store_mid_size, store_high, store_high_size

section .head progbits alloc exec write align=1
global image_start
image_start:
        jmp short stage1
        nop
msg_key         db "Press a key", 13, 10, 0
        times PATCH_AREA_OFFSET-($-$$) db 0
global patch_area
patch_area:
        assert_at patch_area, PA_SIGNATURE
        dd PATCH_AREA_SIGNATURE
        assert_at patch_area, PA_BOOT_SIGNATURE
        dd LOADER_BOOT_SIGNATURE
        assert_at patch_area, PA_IMAGE_SECTORS
image_sectors:  dw 0
        assert_at patch_area, PA_ADV_SECTOR_COUNT
adv_sector_count: dw 0
        assert_at patch_area, PA_IMAGE_WORDS
image_words:    dd 0
        assert_at patch_area, PA_IMAGE_CHECKSUM
image_checksum: dd 0
        assert_at patch_area, PA_MAX_SECTORS_PER_READ
global max_per_read
max_per_read:   dw MAX_EXTENT_SECTORS
        assert_at patch_area, PA_EXTENSION_OFFSET
        dw PATCH_EXTENSION_OFFSET
        assert_at patch_area, PA_SIZE

stage1:
        cli
        xor bp, bp              ; keep AL, BX, CX, DL and ESI
        mov ds, bp
        mov es, bp
        mov ss, bp
        mov sp, LOADER_STACK_TOP
        mov bp, BOOT_INFO_ADDR  ; the BI_ fields are addressed from BP
        sti
        cld
        mov [bp+BI_PART_START], esi
        mov [bp+BI_DRIVE], dl
        mov [bp+BI_LBA], al
        mov [bp+BI_SPT], cx
        mov [bp+BI_HEADS], bx

        ; Load the extents in table order into consecutive memory after
        ; this sector, each at offset 0 of a fresh segment. Slot k lies
        ; below image byte 512 * (k + 1), so it is in memory by the time
        ; it is read.
        mov si, extents
        mov word [bp+BI_DEST], (LOADER_BASE + 512) / 16
        mov word [bp+BI_LEFT], LOADER_IMAGE_SECTORS - 1
.slot:
        cmp si, extents + LOADER_EXTENT_SLOTS * SECTOR_EXTENT_SIZE
        jae .loaded
        mov cx, [si+8]
        jcxz .loaded
        mov eax, [si]
        mov edx, [si+4]
.chunk:                         ; EDX:EAX next sector, CX left in the extent
        mov bx, [max_per_read]  ; 1..127, anything else counts as 127
        dec bx
        cmp bx, MAX_EXTENT_SECTORS - 1
        jbe .max_ok
        mov bx, MAX_EXTENT_SECTORS - 1
.max_ok:
        inc bx
        cmp bx, cx
        jbe .size_ok
        mov bx, cx
.size_ok:
        cmp bx, [bp+BI_LEFT]
        ja bad_extents
        push cx
        mov cx, bx
        mov es, [bp+BI_DEST]
        call read_sectors
        jc read_error
        sub [bp+BI_LEFT], cx
        mov bx, cx
        shl bx, 5
        add [bp+BI_DEST], bx
        movzx ebx, cx
        add eax, ebx
        adc edx, 0
        pop bx
        sub bx, cx
        mov cx, bx
        jnz .chunk
        add si, SECTOR_EXTENT_SIZE
        jmp .slot
.loaded:
        push ds
        pop es
        cmp word [bp+BI_LEFT], 0
        jne bad_extents

        ; The image's words must add up to the patch-area signature.
        mov ecx, LOADER_IMAGE_SIZE / 4
        cmp [image_words], ecx
        jne bad_checksum
        push ds
        mov ax, LOADER_BASE / 16
        mov ds, ax
        xor ebx, ebx
        xor si, si
.sum:
        lodsd
        add ebx, eax
        loop .sum
        pop ds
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
        call print16
        mov si, msg_key
        call print16
        xor ax, ax
        int 0x16
        int 0x18

; Reads CX sectors (1..127) from device sector EDX:EAX (relative to the
; partition) to ES:0000, three tries.
; Out: CF clear and CX = sectors read (at least 1), or CF set.
read_sectors:
        mov byte [bp+BI_TRIES], 3
.again:
        call read_once
        jnc .done
        dec byte [bp+BI_TRIES]
        stc
        jz .done
        pusha                   ; reset the drive and try again
        xor ax, ax
        mov dl, [bp+BI_DRIVE]
        int 0x13
        popa
        jmp short .again
.done:
        ret

read_once:
        pushad
        mov [bp+BI_COUNT], cx
        add eax, [bp+BI_PART_START]
        adc edx, 0
        cmp byte [bp+BI_LBA], 0
        je .chs
        push edx                ; packet: sector number
        push eax
        push es                 ; buffer
        push word 0
        push cx                 ; count
        push word 16            ; packet size
        mov si, sp
        mov dl, [bp+BI_DRIVE]
        mov ah, 0x42
        int 0x13
        lea sp, [si+16]
        jmp short .done
.chs:
        test edx, edx           ; beyond CHS reach
        jnz .fail
        movzx ebx, word [bp+BI_SPT]
        test bx, bx
        jz .fail
        div ebx                 ; eax = track, edx = sector index
        mov word [bp+BI_COUNT], 1  ; one sector a call: no track crossing
        mov di, dx
        inc di                  ; sector 1..63
        movzx ebx, word [bp+BI_HEADS]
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
        mov dl, [bp+BI_DRIVE]
        mov ax, 0x0201
        xor bx, bx
        int 0x13
.done:
        popad
        mov cx, [bp+BI_COUNT]
        ret
.fail:
        popad
        stc
        ret

; Prints the NUL-terminated text at DS:SI on the screen and COM1.
print16:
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

msg_read        db "Disk error", 13, 10, 0
msg_extents     db "Bad extents", 13, 10, 0
msg_checksum    db "Checksum error", 13, 10, 0

        times LOADER_EXTENTS_OFFSET-($-$$) db 0
global extents
extents:
        times LOADER_EXTENT_SLOTS * SECTOR_EXTENT_SIZE db 0
        assert_at image_start, LOADER_HEAD_SIZE

; ---------------------------------------------------------------------------
; Reached once the whole image is in memory and checked.
section .text16 progbits alloc exec write align=16

stage2:
        call enable_a20
        jc .no_a20
        cli
        lgdt [gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp SEL_CODE32:.pm
.no_a20:
        mov si, msg_a20
        jmp fatal

bits 32
.pm:
        mov ax, SEL_DATA32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, LOADER_STACK_TOP
        mov edi, __bss_start
        mov ecx, __bss_end
        sub ecx, edi
        xor eax, eax
        rep stosb
        call unpack_loader
        test eax, eax
        jnz .bad_pack
        mov eax, BOOT_INFO_ADDR ; the C code takes its arguments in EAX, EDX, ECX
        call loader_main
.halt:
        hlt
        jmp .halt
.bad_pack:
        call to_real
bits 16
        mov si, msg_pack
        jmp fatal

; The A20 line: already on, or through the BIOS, the fast gate at port
; 0x92, or the keyboard controller. Out: CF set when it stays off.
enable_a20:
        call a20_on
        jnc .done
        mov ax, 0x2401
        int 0x15
        call a20_on
        jnc .done
        in al, 0x92
        test al, 2
        jnz .kbc
        or al, 2
        and al, 0xfe
        out 0x92, al
        call a20_on
        jnc .done
.kbc:
        call kbc_wait
        mov al, 0xd1
        out 0x64, al
        call kbc_wait
        mov al, 0xdf
        out 0x60, al
        call kbc_wait
        call a20_on
.done:
        ret

kbc_wait:
        mov cx, 0xffff
.spin:
        in al, 0x64
        test al, 2
        loopnz .spin
        ret

; CF clear when the byte at 0000:7DFE and the one 1 MiB above it are
; different memory. Tries a few times, as the gate may take a moment.
a20_on:
        push ds
        push es
        push cx
        xor ax, ax
        mov ds, ax
        dec ax
        mov es, ax              ; FFFF:7E0E is 0x107DFE
        mov cx, 64
.try:
        mov bl, [es:0x7e0e]
        mov bh, [0x7dfe]
        mov byte [es:0x7e0e], 0
        mov byte [0x7dfe], 0xff
        mov al, [es:0x7e0e]
        mov [es:0x7e0e], bl     ; high first: when they are one byte,
        mov [0x7dfe], bh        ; the low one's value is what stays
        test al, al
        jz .on
        loop .try
        stc
        jmp short .out
.on:
        clc
.out:
        pop cx
        pop es
        pop ds
        ret

; ---------------------------------------------------------------------------
; void bios_int(int vector, struct bios_regs *regs): vector in EAX, regs in
; EDX, as the C code passes them (-mregparm=3).
; Runs software interrupt vector in real mode with the registers in *regs
; (eax ebx ecx edx esi edi ebp, ds es, eflags) and stores them back.
; Interrupts are on during the call. The handler is called through its
; interrupt vector as INT does it (flags pushed, IF cleared), not by an INT
; instruction patched with the number: an emulator that sees the code it
; runs written drops what it translated of it, at every call.
bits 32
global bios_int
bios_int:
        push ebp
        push ebx
        push esi
        push edi
        movzx eax, al
        mov eax, [eax*4]        ; the vector: offset, segment
        mov [rm_target], eax
        mov esi, edx
        mov [rm_regs_ptr], esi
        mov edi, rm_regs
        mov ecx, REGS_SIZE / 4
        rep movsd
        mov [pm_esp], esp
        call to_real
bits 16
        mov eax, [rm_regs + 0]
        mov ebx, [rm_regs + 4]
        mov ecx, [rm_regs + 8]
        mov edx, [rm_regs + 12]
        mov esi, [rm_regs + 16]
        mov edi, [rm_regs + 20]
        mov ebp, [rm_regs + 24]
        push word [rm_regs + 28]
        push word [rm_regs + 30]
        pop es
        pop ds
        sti
        pushf
        cli
        call far [cs:rm_target]
        pushfd
        cli
        push ds
        push es
        push eax
        xor ax, ax
        mov ds, ax
        pop eax
        mov [rm_regs + 0], eax
        mov [rm_regs + 4], ebx
        mov [rm_regs + 8], ecx
        mov [rm_regs + 12], edx
        mov [rm_regs + 16], esi
        mov [rm_regs + 20], edi
        mov [rm_regs + 24], ebp
        pop word [rm_regs + 30]
        pop word [rm_regs + 28]
        pop dword [rm_regs + 32]
        call to_protected
bits 32
        mov esp, [pm_esp]
        mov esi, rm_regs
        mov edi, [rm_regs_ptr]
        mov ecx, REGS_SIZE / 4
        rep movsd
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret

; void bios_idle(void): waits in real mode for the next interrupt (the
; timer ticks 18.2 times a second), so that the BIOS clock runs.
global bios_idle
bios_idle:
        push ebp
        push ebx
        push esi
        push edi
        mov [pm_esp], esp
        call to_real
bits 16
        sti
        hlt
        cli
        call to_protected
bits 32
        mov esp, [pm_esp]
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret

; void linux_enter(uint32_t setup_segment, uint32_t stack): enters the Linux
; real-mode setup code at setup_segment+0x20:0000 with every data segment
; at setup_segment and SP = stack, interrupts off. Does not return. The
; arguments come in EAX and EDX.
global linux_enter
linux_enter:
        mov ebx, eax
        mov [pm_esp], esp
        call to_real
bits 16
        mov ds, bx
        mov es, bx
        mov fs, bx
        mov gs, bx
        mov ss, bx
        mov sp, dx
        add bx, 0x20
        push bx
        push word 0
        retf

; void chain_enter(uint32_t drive, uint32_t entry): starts the boot sector
; at 0000:7C00 as the BIOS or a master boot record does: DL = drive, DS:SI =
; DS:BP = 0000:entry, ES:DI = 0000:0000, SS:SP = 0000:7C00, interrupts on.
; The screen is set to text mode 3 first: our console writes to it
; directly, the other system through the BIOS cursor. Does not return.
; The arguments come in EAX and EDX.
bits 32
global chain_enter
chain_enter:
        mov esi, edx
        mov edx, eax
        call to_real            ; segments 0, EDX and ESI kept
bits 16
        mov sp, CHAIN_STACK_TOP
        sti
        push dx
        push si
        mov ax, 0x0003
        int 0x10
        pop si
        pop dx
        mov bp, si
        xor di, di
        jmp 0:0x7c00

; From 32-bit protected mode to real mode, returning to the caller's code
; in 16-bit mode: the return address is taken from the 32-bit stack and
; must lie below 0x10000, as all of this file does. ESP must be below
; 0x10000 too (it is: the stack ends at LOADER_STACK_TOP).
bits 32
to_real:
        pop eax                 ; return address
        mov [rm_return], ax
        jmp SEL_CODE16:.pm16
bits 16
.pm16:
        mov ax, SEL_DATA16
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov eax, cr0
        and al, 0xfe
        mov cr0, eax
        jmp 0:.rm
.rm:
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        jmp word [rm_return]

; From real mode back to 32-bit protected mode; the 16-bit return address
; on the stack becomes the 32-bit one.
to_protected:
        pop word [rm_return]
        cli
        lgdt [gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword SEL_CODE32:.pm32
bits 32
.pm32:
        mov ax, SEL_DATA32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        movzx eax, word [rm_return]
        jmp eax

msg_a20         db "A20 line stays off", 13, 10, 0
msg_pack        db "Unpack error", 13, 10, 0

REGS_SIZE       equ 36

section .data16 progbits alloc noexec write align=16
gdt:
        dq 0
        dq 0x00cf9a000000ffff   ; 0x08: 32-bit code, flat
        dq 0x00cf92000000ffff   ; 0x10: 32-bit data, flat
        dq 0x00009a000000ffff   ; 0x18: 16-bit code, 64 KiB
        dq 0x000092000000ffff   ; 0x20: 16-bit data, 64 KiB
gdt_end:
gdt_desc:
        dw gdt_end - gdt - 1
        dd gdt
        align 4
; The packed C code (see unpack.c and images/tools/pack_loader.cpp): where
; it runs and the free areas of the image that hold it. The packer finds
; the table by its marker and fills in unpacked_size.
global pack_table
        align 4
pack_table:
        db "KITPACK1"
        dd run_base, run_limit
        dd 0                    ; unpacked_size
        dd store_low, store_low_size
        dd store_mid, store_mid_size
        dd store_high, store_high_size
        align 4
rm_regs:        times REGS_SIZE db 0
rm_regs_ptr:    dd 0
rm_target:      dd 0
pm_esp:         dd 0
rm_return:      dw 0

; ---------------------------------------------------------------------------
; The fixed fields the installer patches (their offsets are in the patch
; extension, at PATCH_EXTENSION_OFFSET; loader.ld puts these sections
; there).
section .patchext progbits alloc noexec write align=1
global patch_extension, install_directory, install_subvolume
patch_extension:
        assert_at patch_extension, PX_ADV_SECTORS_OFFSET
        dw LOADER_ADV_SECTORS_OFFSET
        assert_at patch_extension, PX_DIRECTORY_OFFSET
        dw INSTALL_DIRECTORY_OFFSET
        assert_at patch_extension, PX_DIRECTORY_SIZE
        dw INSTALL_DIRECTORY_SIZE
        assert_at patch_extension, PX_SUBVOLUME_OFFSET
        dw INSTALL_SUBVOLUME_OFFSET
        assert_at patch_extension, PX_SUBVOLUME_SIZE
        dw INSTALL_SUBVOLUME_SIZE
        assert_at patch_extension, PX_EXTENTS_OFFSET
        dw LOADER_EXTENTS_OFFSET
        assert_at patch_extension, PX_EXTENT_SLOTS
        dw LOADER_EXTENT_SLOTS
        assert_at patch_extension, PX_BOOT_LBA_LOW_OFFSET
        dw BOOT_LBA_LOW_OFFSET
        assert_at patch_extension, PX_BOOT_LBA_HIGH_OFFSET
        dw BOOT_LBA_HIGH_OFFSET
        assert_at patch_extension, PX_RAID_PATCH_OFFSET
        dw BOOT_RAID_PATCH_OFFSET
        dw 0
        assert_at patch_extension, PX_SIZE
install_directory:
        times INSTALL_DIRECTORY_SIZE db 0
install_subvolume:
        times INSTALL_SUBVOLUME_SIZE db 0
        assert_at patch_extension, PATCH_EXTENSION_END - PATCH_EXTENSION_OFFSET

section .advptr progbits alloc noexec write align=1
global adv_sectors
adv_sectors:
        dq 0, 0
        assert_at adv_sectors, LOADER_ADV_SECTORS_SIZE

section .note.GNU-stack noalloc noexec nowrite progbits
