# Runs clang's thread-safety analysis over the sources of one folder and fails
# on any diagnostic. GCC builds the project and ignores the lock annotations
# (ABSL_GUARDED_BY, ABSL_EXCLUSIVE_LOCKS_REQUIRED, ...); this check is where
# they are enforced.
#
#   cmake -DCLANGXX=<clang++> -DCOMPILE_COMMANDS=<build>/compile_commands.json
#         -DSOURCE_DIR=<project> -DCHECKED_DIR=kvstore -P thread_safety_check.cmake
#
# Each source of SOURCE_DIR/CHECKED_DIR found in the compilation database is
# compiled with `-fsyntax-only -Wthread-safety -Werror`, with the include paths,
# definitions and language standard of its real compile. Only the sources that
# include the annotation header (directly or through the project's own headers)
# are compiled: in any other the analysis has nothing to check. Prints
# "SKIPPED:" (which the test takes as a skip) when clang++ is absent.

cmake_minimum_required(VERSION 3.25)

if(NOT CLANGXX OR NOT EXISTS "${CLANGXX}")
  message("SKIPPED: clang++ was not found when the build was configured (scripts/install-deps "
          "installs it); the lock annotations of ${CHECKED_DIR}/ are not checked")
  return()
endif()
foreach(required COMPILE_COMMANDS SOURCE_DIR CHECKED_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "thread-safety check: -D${required}=... is not given")
  endif()
endforeach()
if(NOT EXISTS "${COMPILE_COMMANDS}")
  message(FATAL_ERROR "thread-safety check: no compilation database at ${COMPILE_COMMANDS} "
                      "(the build sets CMAKE_EXPORT_COMPILE_COMMANDS)")
endif()

set(annotationHeader "absl/base/thread_annotations.h")

# Reads `file` and the headers of SOURCE_DIR it includes (quoted includes, taken
# from the project root or beside the including file), once each, and keeps in
# global properties whether it includes the annotation header (SEES_<path>) and
# the headers from outside the project it reaches (SYSTEM_<path>: the angle
# includes, and the quoted ones not found in SOURCE_DIR, such as a library's).
function(scan_includes file)
  get_property(known GLOBAL PROPERTY "SEES_${file}" SET)
  if(known)
    return()
  endif()
  set_property(GLOBAL PROPERTY "SEES_${file}" FALSE)  # a cycle of includes ends here
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(folder "${file}" DIRECTORY)
  set(sees FALSE)
  set(system "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND system "<${CMAKE_MATCH_1}>")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    if(included STREQUAL annotationHeader)
      set(sees TRUE)
      continue()
    endif()
    set(found FALSE)
    foreach(candidate "${SOURCE_DIR}/${included}" "${folder}/${included}")
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        set(found TRUE)
        get_filename_component(candidate "${candidate}" REALPATH)
        scan_includes("${candidate}")
        get_property(nestedSees GLOBAL PROPERTY "SEES_${candidate}")
        get_property(nestedSystem GLOBAL PROPERTY "SYSTEM_${candidate}")
        if(nestedSees)
          set(sees TRUE)
        endif()
        list(APPEND system ${nestedSystem})
        break()
      endif()
    endforeach()
    if(NOT found)
      list(APPEND system "\"${included}\"")  # a library's header, or a generated one
    endif()
  endforeach()
  list(REMOVE_DUPLICATES system)
  set_property(GLOBAL PROPERTY "SEES_${file}" ${sees})
  set_property(GLOBAL PROPERTY "SYSTEM_${file}" "${system}")
endfunction()

file(READ "${COMPILE_COMMANDS}" database)
string(JSON entries LENGTH "${database}")
get_filename_component(checkedRoot "${SOURCE_DIR}/${CHECKED_DIR}" REALPATH)
set(seen "")
set(groups "")
if(entries GREATER 0)
  math(EXPR last "${entries} - 1")
  foreach(i RANGE ${last})
    string(JSON source GET "${database}" ${i} file)
    get_filename_component(source "${source}" REALPATH)
    string(FIND "${source}" "${checkedRoot}/" at)
    if(NOT at EQUAL 0 OR source IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${source}")
    scan_includes("${source}")
    get_property(relevant GLOBAL PROPERTY "SEES_${source}")
    if(NOT relevant)
      continue()
    endif()
    string(JSON command ERROR_VARIABLE noCommand GET "${database}" ${i} command)
    if(noCommand)
      message(FATAL_ERROR "thread-safety check: the entry of ${source} has no \"command\"")
    endif()
    separate_arguments(words UNIX_COMMAND "${command}")
    # The include paths, definitions and standard of the real compile; its
    # warning, optimisation and output flags are left out. Include paths are
    # made absolute, so that every compile runs from one folder.
    string(JSON directory GET "${database}" ${i} directory)
    set(flags "")
    set(takeNext FALSE)
    foreach(word IN LISTS words)
      if(takeNext)
        get_filename_component(word "${word}" ABSOLUTE BASE_DIR "${directory}")
        list(APPEND flags "${word}")
        set(takeNext FALSE)
      elseif(word MATCHES "^-I(.+)$")
        get_filename_component(path "${CMAKE_MATCH_1}" ABSOLUTE BASE_DIR "${directory}")
        list(APPEND flags "-I${path}")
      elseif(word MATCHES "^-(D|U|std=)")
        list(APPEND flags "${word}")
      elseif(word MATCHES "^-(isystem|iquote|include|idirafter)$")
        list(APPEND flags "${word}")
        set(takeNext TRUE)
      endif()
    endforeach()
    # Sources compiled with the same flags form one group.
    string(MD5 group "${flags}")
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(FLAGS_${group} "${flags}")
      set(SOURCES_${group} "")
    endif()
    list(APPEND SOURCES_${group} "${source}")
  endforeach()
endif()

if(NOT groups)
  message(FATAL_ERROR "thread-safety check: no source of ${CHECKED_DIR}/ includes ${annotationHeader}; "
                      "nothing was checked")
endif()

# The outside headers of a group are parsed once into a precompiled header that
# each of its compiles reads first: the project's own headers, where the
# annotations are, are still read by every compile. When the precompiled
# header cannot be made, each compile reads everything itself.
set(work "${CMAKE_CURRENT_BINARY_DIR}/thread_safety_check")
file(MAKE_DIRECTORY "${work}")
set(checked 0)
set(failed "")
foreach(group IN LISTS groups)
  set(system "")
  foreach(source IN LISTS SOURCES_${group})
    get_property(sourceSystem GLOBAL PROPERTY "SYSTEM_${source}")
    list(APPEND system ${sourceSystem})
  endforeach()
  list(REMOVE_DUPLICATES system)
  list(SORT system)
  set(header "${work}/${group}.h")
  set(text "")
  foreach(name IN LISTS system)
    string(APPEND text "#include ${name}\n")
  endforeach()
  file(WRITE "${header}" "${text}")
  execute_process(
    COMMAND "${CLANGXX}" ${FLAGS_${group}} -x c++-header "${header}" -o "${header}.pch"
    RESULT_VARIABLE pchResult OUTPUT_QUIET ERROR_QUIET)
  set(pch "")
  if(pchResult EQUAL 0)
    set(pch -include-pch "${header}.pch")
  endif()
  foreach(source IN LISTS SOURCES_${group})
    execute_process(
      COMMAND "${CLANGXX}" ${FLAGS_${group}} ${pch} -fsyntax-only -Wthread-safety -Werror "${source}"
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
    math(EXPR checked "${checked} + 1")
    if(NOT result EQUAL 0 OR output MATCHES "warning:")
      message("${output}")
      list(APPEND failed "${source}")
    endif()
  endforeach()
  file(REMOVE "${header}" "${header}.pch")
endforeach()

if(failed)
  list(LENGTH failed count)
  string(REPLACE ";" "\n  " failedList "${failed}")
  message(FATAL_ERROR "thread-safety check: ${count} of ${checked} sources of ${CHECKED_DIR}/ fail "
                      "clang's thread-safety analysis:\n  ${failedList}")
endif()
message("thread-safety check: ${checked} sources of ${CHECKED_DIR}/ pass clang's thread-safety analysis")
