# Reads images/layout.h (see there) at configure time: every "#define NAME
# VALUE" becomes the CMake variable NAME with VALUE worked out, and the
# build directory gets layout.inc (NAME equ VALUE, for nasm) and layout.ld
# (NAME = VALUE;, for the linker), rewritten only when they change. layout.inc
# also has the nasm macro assert_at, which checks a position in the code.
# kit_read_layout(HEADER OUT_DIR)
function(kit_read_layout header out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} lines REGEX "^#define [A-Z][A-Z0-9_]* ")
  set(names)
  set(inc "; Generated from ${header}; do not edit.\n")
  set(ld "/* Generated from ${header}; do not edit. */\n")
  foreach(line ${lines})
    string(REGEX REPLACE " */\\*.*$" "" line "${line}")
    if(NOT line MATCHES "^#define ([A-Z][A-Z0-9_]*) +([^ ].*)$")
      message(FATAL_ERROR "${header}: cannot read the line: ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(expr "${CMAKE_MATCH_2}")
    if(name IN_LIST names)
      message(FATAL_ERROR "${header}: ${name} is defined twice")
    endif()
    foreach(known ${names})
      string(REGEX REPLACE "(^|[^A-Za-z0-9_])${known}($|[^A-Za-z0-9_])" "\\1${${known}}\\2" expr "${expr}")
      string(REGEX REPLACE "(^|[^A-Za-z0-9_])${known}($|[^A-Za-z0-9_])" "\\1${${known}}\\2" expr "${expr}")
    endforeach()
    math(EXPR value "${expr}")
    set(${name} ${value})
    set(${name} ${value} PARENT_SCOPE)
    list(APPEND names ${name})
    string(APPEND inc "${name} equ ${value}\n")
    string(APPEND ld "${name} = ${value};\n")
  endforeach()
  string(APPEND inc "
; assert_at LABEL, OFFSET fails the assembly unless the current position
; is OFFSET bytes after LABEL.
%macro assert_at 2
        times (%2) - ($ - %1) db 0
        times ($ - %1) - (%2) db 0
%endmacro
")
  file(CONFIGURE OUTPUT ${out_dir}/layout.inc CONTENT "${inc}" @ONLY)
  file(CONFIGURE OUTPUT ${out_dir}/layout.ld CONTENT "${ld}" @ONLY)
endfunction()
