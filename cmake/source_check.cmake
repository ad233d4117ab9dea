# orlo_check_sources(DIR <dir> TARGETS <target>... [NOT_BUILT <file>...])
#
# Source folders are found by recursive globs, so a new folder is compiled without a build change.
# This check keeps that promise when a glob is narrowed: it fails the configure step for every .cpp
# under <dir> that none of the targets compiles, unless the caller names it in NOT_BUILT (files of
# a part switched off in this tree). Call it after the targets are defined.
function(orlo_check_sources)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIR" "TARGETS;NOT_BUILT")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_DIR}/*.cpp)
  set(accounted ${arg_NOT_BUILT})
  foreach(target ${arg_TARGETS})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(target_sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source ${target_sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
      list(APPEND accounted ${source})
    endforeach()
  endforeach()
  set(missed)
  foreach(source ${sources})
    cmake_path(NORMAL_PATH source)
    if(NOT source IN_LIST accounted)
      list(APPEND missed ${source})
    endif()
  endforeach()
  if(missed)
    list(JOIN missed "\n  " missed_text)
    message(FATAL_ERROR "These sources belong to no target (${arg_TARGETS}):\n  ${missed_text}\n"
                        "Add them to a target, or say in the CMakeLists.txt why they stay out.")
  endif()
endfunction()
