# Turns a gzip-compressed PSF font into a C source defining gop_font_psf
# and its size, for the EFI loader.
execute_process(COMMAND gzip -dc ${INPUT} OUTPUT_FILE ${WORK}/gop_font.psf RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "cannot uncompress ${INPUT}")
endif()
file(READ ${WORK}/gop_font.psf hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"/* Generated from ${INPUT}; do not edit. */\n"
"extern const unsigned char gop_font_psf[];\nextern const unsigned gop_font_psf_size;\n"
"const unsigned char gop_font_psf[${size}] = {\n${bytes}\n};\n"
"const unsigned gop_font_psf_size = ${size};\n")
