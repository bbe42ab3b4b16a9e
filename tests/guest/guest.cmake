# Registers tests that run case scripts in the test guest (see README.md in
# this directory):
#
#   kit_guest_test(NAME name CASES a.sh b.sh... [DRIVES image...] [FILES path...]
#                  [PROGRAMS target...] [SETUP host-script] [CHECK host-script]
#                  [TIMEOUT secs] [UEFI] [BOOTS])
#
# Adds one CTest test "guest.<name>", one guest boot, that uses this build's
# quintaro, and this build's programs of the PROGRAMS targets in the guest's
# /kit/bin beside it. CASES, FILES, SETUP and CHECK are relative to the calling
# directory; DRIVES to the test's work directory, where SETUP makes them.
# A PROGRAMS entry that is no target is a program's path. UEFI boots the
# guest through OVMF instead of SeaBIOS.
# BOOTS says that CHECK boots the images in the virtual PC: in a build
# without boot tests (KIT_BOOT_TESTS off) the test runs SETUP and the guest
# cases, which exercise this build's quintaro, and no CHECK.
include_guard(GLOBAL)


function(kit_guest_add_prepare)
  get_property(added GLOBAL PROPERTY KIT_GUEST_PREPARE_ADDED)
  if(added)
    return()
  endif()
  set_property(GLOBAL PROPERTY KIT_GUEST_PREPARE_ADDED TRUE)
  # The kernel first: one fetched for fewer modules than this tree's guest
  # loads is fetched again (nothing is downloaded when it has them all).
  add_test(NAME guest.prepare
           COMMAND sh -c "\"$0/scripts/guest-fetch\" && \"$0/scripts/guest-prepare\" \"$1\""
                   ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(guest.prepare PROPERTIES
    FIXTURES_SETUP kit_guest TIMEOUT 600 LABELS guest)
endfunction()

function(kit_guest_test)
  cmake_parse_arguments(PARSE_ARGV 0 G "UEFI;BOOTS" "NAME;SETUP;CHECK;TIMEOUT" "CASES;DRIVES;FILES;PROGRAMS")
  if(NOT G_NAME OR NOT G_CASES)
    message(FATAL_ERROR "kit_guest_test needs NAME and CASES")
  endif()
  if(G_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kit_guest_test: unknown arguments ${G_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 300)
  endif()
  if(NOT G_SETUP)
    set(G_SETUP -)
  endif()
  if(NOT G_CHECK OR (G_BOOTS AND NOT KIT_BOOT_TESTS))
    set(G_CHECK -)
  endif()
  kit_guest_add_prepare()

  set(args)
  foreach(d ${G_DRIVES})
    list(APPEND args --drive ${d})
  endforeach()
  foreach(f ${G_FILES})
    list(APPEND args --file ${f})
  endforeach()
  foreach(p ${G_PROGRAMS})
    if(TARGET ${p})
      list(APPEND args --program $<TARGET_FILE:${p}>)
    else()
      list(APPEND args --program ${p})
    endif()
  endforeach()
  if(G_UEFI)
    list(APPEND args --uefi)
  endif()
  add_test(NAME guest.${G_NAME}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/guest-test ${CMAKE_BINARY_DIR} ${G_NAME}
                   ${CMAKE_CURRENT_SOURCE_DIR} $<TARGET_FILE:quintaro>
                   ${G_TIMEOUT} ${G_SETUP} ${G_CHECK} ${args} -- ${G_CASES})
  math(EXPR ctest_timeout "${G_TIMEOUT} + 120")
  # The time allowed stands for the time taken where ctest has not measured
  # it yet (a fresh build tree): the long guest tests start first, so that
  # none of them is left running alone at the end of a parallel run.
  set_tests_properties(guest.${G_NAME} PROPERTIES
    FIXTURES_REQUIRED kit_guest TIMEOUT ${ctest_timeout} COST ${G_TIMEOUT} LABELS guest)
endfunction()
