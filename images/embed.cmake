# Turns a raw image into a C++ source that defines SYMBOL and SYMBOL's length.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
if(NOT size EQUAL EXPECTED_SIZE)
  message(FATAL_ERROR "${INPUT} is ${size} bytes, expected ${EXPECTED_SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
if(SYMBOL STREQUAL "boot_sector_template")
  set(len_name boot_sector_len)
else()
  set(len_name ${SYMBOL}_len)
endif()
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n#include \"images/images.h\"\n\n"
"unsigned char ${SYMBOL}[${size}] = {\n${bytes}\n};\n"
"const size_t ${len_name} = ${size};\n")
