# Runs fuzz_make_seeds into an empty folder and compares each folder it
# writes with the committed corpus, file by file; fails with what differs
# and the commands that make the corpus anew.
#   cmake -DMAKE_SEEDS=<fuzz_make_seeds> -DCORPUS=<fuzz/corpus> -DWORK=<folder> -P compare_seeds.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${MAKE_SEEDS}" "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzz_make_seeds ${WORK} failed: ${status}")
endif()

file(GLOB targets LIST_DIRECTORIES true RELATIVE "${WORK}" "${WORK}/*")
if(targets STREQUAL "")
  message(FATAL_ERROR "fuzz_make_seeds wrote no corpus into ${WORK}")
endif()
set(faults "")
set(stale "")
foreach(target IN LISTS targets)
  file(GLOB made RELATIVE "${WORK}/${target}" "${WORK}/${target}/*")
  file(GLOB committed RELATIVE "${CORPUS}/${target}" "${CORPUS}/${target}/*")
  foreach(name IN LISTS made)
    if(NOT EXISTS "${CORPUS}/${target}/${name}")
      string(APPEND faults "\n  ${target}/${name}: made, not committed")
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/${target}/${name}"
                            "${CORPUS}/${target}/${name}" RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
      string(APPEND faults "\n  ${target}/${name}: differs from what fuzz_make_seeds writes")
    endif()
  endforeach()
  foreach(name IN LISTS committed)
    if(NOT name IN_LIST made)
      string(APPEND faults "\n  ${target}/${name}: committed, no longer made")
      list(APPEND stale "fuzz/corpus/${target}")
    endif()
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  list(REMOVE_DUPLICATES stale)
  set(remove "")
  if(stale)
    list(JOIN stale " " stale)
    set(remove "rm -r ${stale} && ")
  endif()
  message(FATAL_ERROR "fuzz/corpus is not what fuzz_make_seeds writes:${faults}\n"
          "Make the seeds anew from the source tree and commit them:\n"
          "  cmake --build --preset default --target fuzz_make_seeds && "
          "${remove}build/default/fuzz/fuzz_make_seeds fuzz/corpus")
endif()
list(LENGTH targets count)
message(STATUS "fuzz/corpus matches fuzz_make_seeds in ${count} folders: ${targets}")
