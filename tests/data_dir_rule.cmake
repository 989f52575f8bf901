# The default data directory, found from the place of the program that holds the default
# services (the quarb command, linked with them): QUARB_DATA_DIR above all, else the
# directory a build-tree marker beside the program names when it exists, else
# <program dir>/../share/quarb; when none exists, the one start-up then names is that.
# The command is copied into a scratch layout and lists the types it read.
#   cmake -DQUARB=<quarb program> -DWORK=<scratch dir> [-DEMULATOR=<runner>] -P data_dir_rule.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
get_filename_component(exe_name ${QUARB} NAME)
set(bin ${WORK}/inst/bin)
file(COPY ${QUARB} DESTINATION ${bin})
set(exe ${bin}/${exe_name})

# A data directory whose site file defines one type, tProbe<NAME>.
function(make_data dir name)
  file(WRITE ${dir}/attributes "tProbe${name}  int  4500\n")
  file(WRITE ${dir}/old_attributes "# none\n")
endfunction()
make_data(${WORK}/inst/share/quarb Installed)
make_data(${WORK}/source_data Marker)
make_data(${WORK}/env_data Env)

# Runs `quarb types` with the settings cleared and then those given; the output in OUT.
function(types out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUARB_DATA_DIR --unset=ATTRIBUTES --unset=OLD_ATTRIBUTES
            --unset=USER_ATTRIBUTES ${ARGN} ${EMULATOR} ${exe} types
    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  set(${out} "${rc}\n${o}${e}" PARENT_SCOPE)
endfunction()

function(expect case text want)
  if(NOT text MATCHES "${want}")
    message(FATAL_ERROR "${case}: expected ${want} in:\n${text}")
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

file(WRITE ${bin}/quarb-source-data "${WORK}/source_data\n")
types(out)
expect("build-tree marker" "${out}" "^0\n.*tProbeMarker")

types(out QUARB_DATA_DIR=${WORK}/env_data)
expect("QUARB_DATA_DIR" "${out}" "^0\n.*tProbeEnv")

file(WRITE ${bin}/quarb-source-data "${WORK}/no_such_dir")
types(out)
expect("marker naming no directory" "${out}" "^0\n.*tProbeInstalled")

file(REMOVE_RECURSE ${WORK}/inst/share)
types(out)
expect("nothing to read" "${out}" "^[1-9][0-9]*\n.*no_such_dir[/\\\\]old_attributes")

file(REMOVE ${bin}/quarb-source-data)
types(out)
expect("no install, no marker" "${out}" "^[1-9][0-9]*\n.*inst[/\\\\]share[/\\\\]quarb[/\\\\]old_attributes")

file(REMOVE_RECURSE ${WORK})
message(STATUS "data directory rule: all cases hold")
