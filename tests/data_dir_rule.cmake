# The default data directory, found from the place of the module that holds the default
# services (the quarb command, linked with them; on Windows their DLL beside it):
# QUARB_DATA_DIR above all, else the directory a build-tree marker beside the module names
# when it exists, else <module dir>/../share/quarb; when none exists, start-up reports
# what it tried and reads nothing else (not the current directory's data/ either).
# The command is copied into a scratch layout under a folder whose name is not ASCII
# (nor in the Windows ANSI code page) and lists the types it read.
#   cmake -DQUARB=<quarb program> -DWORK=<scratch dir> [-DHOST_LIB=<services DLL>]
#         [-DEMULATOR=<runner>] -P data_dir_rule.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
get_filename_component(exe_name ${QUARB} NAME)
set(inst "${WORK}/Ünïcödé файл/inst")
set(bin "${inst}/bin")
file(COPY ${QUARB} ${HOST_LIB} DESTINATION "${bin}")
set(exe "${bin}/${exe_name}")

# A data directory whose site file defines one type, tProbe<NAME>.
function(make_data dir name)
  file(WRITE ${dir}/attributes "tProbe${name}  int  4500\n")
  file(WRITE ${dir}/old_attributes "# none\n")
endfunction()
make_data("${inst}/share/quarb" Installed)
make_data(${WORK}/data Cwd) # the data/ of the current directory: never read
make_data(${WORK}/source_data Marker)
make_data(${WORK}/env_data Env)

# Runs `quarb types` with the settings cleared and then those given; the output in OUT.
function(types out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUARB_DATA_DIR --unset=ATTRIBUTES --unset=OLD_ATTRIBUTES
            --unset=USER_ATTRIBUTES ${ARGN} ${EMULATOR} ${exe} types
    WORKING_DIRECTORY ${WORK}
    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  set(${out} "${rc}\n${o}${e}" PARENT_SCOPE)
endfunction()

function(expect case text want)
  if(NOT text MATCHES "${want}")
    message(FATAL_ERROR "${case}: expected ${want} in:\n${text}")
  endif()
  if(text MATCHES "tProbeCwd")
    message(FATAL_ERROR "${case}: the current directory's data/ was read:\n${text}")
  endif()
  string(REGEX MATCHALL "tProbe[A-Za-z]+" probes "${text}")
  list(REMOVE_DUPLICATES probes)
  list(LENGTH probes n)
  if(n GREATER 1)
    message(FATAL_ERROR "${case}: more than one data directory read:\n${text}")
  endif()
endfunction()

types(out)
expect("installed layout" "${out}" "^0\n.*tProbeInstalled")

file(WRITE "${bin}/quarb-source-data" "${WORK}/source_data\n")
types(out)
expect("build-tree marker" "${out}" "^0\n.*tProbeMarker")

types(out QUARB_DATA_DIR=${WORK}/env_data)
expect("QUARB_DATA_DIR" "${out}" "^0\n.*tProbeEnv")

file(WRITE "${bin}/quarb-source-data" "${WORK}/no_such_dir")
types(out)
expect("marker naming no directory" "${out}" "^0\n.*tProbeInstalled")

# Nothing to read: the report names what was tried and the setting that names the directory.
file(REMOVE_RECURSE "${inst}/share")
types(out)
expect("nothing to read" "${out}"
       "^[1-9][0-9]*\n.*E_QUARB_DATA_DIR_UNKNOWN: [^\n]*no_such_dir[^\n]*inst[/\\\\]share[/\\\\]quarb[^\n]*QUARB_DATA_DIR")

file(REMOVE "${bin}/quarb-source-data")
types(out)
expect("no install, no marker" "${out}"
       "^[1-9][0-9]*\n.*E_QUARB_DATA_DIR_UNKNOWN: [^\n]*Ünïcödé файл[/\\\\]inst[/\\\\]share[/\\\\]quarb[^\n]*QUARB_DATA_DIR")

file(REMOVE_RECURSE ${WORK})
message(STATUS "data directory rule: all cases hold")
