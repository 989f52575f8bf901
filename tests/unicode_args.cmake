# The quarb command takes its arguments as UTF-8 on every system: a value text reaches the
# library as the same bytes, and files are found by names that are not ASCII (nor, on
# Windows, in the ANSI code page, whose narrow arguments would carry '?' for them).
#   cmake -DQUARB=<quarb program> -DWORK=<scratch dir> [-DEMULATOR=<runner>]
#         [-DCASE=save] -P unicode_args.cmake
# CASE=save: quarb object -o saves under such a name.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
set(dir "${WORK}/Ünïcödé файл")
file(MAKE_DIRECTORY "${dir}")
set(text "Ünïcödé файл")

function(quarb)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUARB_DATA_DIR --unset=ATTRIBUTES --unset=OLD_ATTRIBUTES
            --unset=USER_ATTRIBUTES ${EMULATOR} ${QUARB} ${ARGN}
    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${o}${e}" PARENT_SCOPE)
endfunction()

function(expect case want)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${want}")
    message(FATAL_ERROR "${case}: status ${rc}, expected ${want} in:\n${out}")
  endif()
endfunction()

if(CASE STREQUAL "save")
  set(file "${dir}/файл.qb")
  quarb(object "tStringList=${text}" -o "${file}")
  expect("quarb object -o under a Unicode name" "${text}")
  if(NOT EXISTS "${file}")
    file(GLOB made "${dir}/*")
    message(FATAL_ERROR "quarb object -o: no file '${file}'; the folder holds: ${made}")
  endif()
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

# A value text: printed back as given.
quarb(object "tStringList=${text}" -o "${WORK}/saved.qb")
expect("value text" "tStringList :\n${text}\n")

# Data and definitions files by names that are not ASCII.
file(COPY_FILE "${WORK}/saved.qb" "${dir}/файл.qb")
quarb(dump "${dir}/файл.qb")
expect("quarb dump" "section 1 at byte [0-9]+, current layout, 1 record:\ntStringList :\n${text}\n")
quarb(upgrade --dry-run "${dir}/файл.qb")
expect("quarb upgrade --dry-run" "1 value kept as it was")
quarb(diff-defs "${dir}/файл.qb")
expect("quarb diff-defs" "2 types: 2 unchanged")
file(WRITE "${dir}/мои.defs" "tUnicodeProbe int 4700\n")
quarb(check "${dir}/мои.defs")
expect("quarb check" "1 file, 1 type defined, 0 lines refused")

# A name that does not exist is reported as such, by its name.
quarb(dump "${dir}/нет.qb")
if(rc EQUAL 0 OR NOT out MATCHES "cannot open '[^']*нет\\.qb': No such file or directory")
  message(FATAL_ERROR "missing file: status ${rc}:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK})
message(STATUS "Unicode arguments: all cases hold")
