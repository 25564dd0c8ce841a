# Checks that the sources of one folder of src/ include only their own folder and
# the folders it links (SEES), whatever way the include is written: a path through
# the include root, one relative to the including file ("../../optimizer/x.h") or
# an absolute one. A folder library compiles against an include root that holds
# only those folders, but the compiler looks beside the including file first, so
# the root alone does not stop a relative path from reaching another folder.
#
#   cmake -DSRC=<src> -DFOLDER=<folder> -DSEES=<a,b,...> [-DSTAMP=<file>] -P include_check.cmake
#
# Every include that reaches outside is named at once, and the script fails.

foreach(var SRC FOLDER SEES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "include_check.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "," ";" sees "${SEES}")
get_filename_component(src "${SRC}" REALPATH)

# The folder of src/ that a real path lies in, or "" for a path outside src/.
function(folder_of path out)
  set(${out} "" PARENT_SCOPE)
  string(LENGTH "${src}/" n)
  string(LENGTH "${path}" len)
  if(len LESS_EQUAL n)
    return()
  endif()
  string(SUBSTRING "${path}" 0 ${n} head)
  if(NOT head STREQUAL "${src}/")
    return()
  endif()
  string(SUBSTRING "${path}" ${n} -1 rest)
  string(REGEX REPLACE "/.*" "" first "${rest}")
  if(rest STREQUAL first)  # a file directly in src/
    set(${out} "." PARENT_SCOPE)
  else()
    set(${out} "${first}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${src}/${FOLDER}/*")
list(FILTER files INCLUDE REGEX "\\.(cc|cpp|cxx|c|h|hh|hpp|hxx|inc|ipp)$")
list(SORT files)
string(REPLACE ";" ", " seen "${sees}")
set(faults "")
foreach(file IN LISTS files)
  get_filename_component(dir "${file}" DIRECTORY)
  file(RELATIVE_PATH shown "${src}/.." "${file}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      string(STRIP "${line}" line)
      list(APPEND faults "${shown}: '${line}' names no file; write the header's path")
      continue()
    endif()
    set(quoted "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(written "${quoted}${name}\"")
    if(quoted STREQUAL "<")
      set(written "<${name}>")
    endif()
    # Where the compiler would look, in its order: beside the including file
    # (quoted includes only), then the include root, whose entries are the src/
    # folders themselves.
    set(candidates "")
    if(IS_ABSOLUTE "${name}")
      list(APPEND candidates "${name}")
    else()
      if(quoted STREQUAL "\"")
        list(APPEND candidates "${dir}/${name}")
      endif()
      list(APPEND candidates "${src}/${name}")
    endif()
    foreach(candidate IN LISTS candidates)
      if(NOT EXISTS "${candidate}")
        continue()
      endif()
      get_filename_component(real "${candidate}" REALPATH)
      folder_of("${real}" folder)
      if(NOT folder STREQUAL "" AND NOT folder IN_LIST sees)
        file(RELATIVE_PATH target "${src}/.." "${real}")
        list(APPEND faults "${shown}: '#include ${written}' reaches ${target}, outside the folders src/${FOLDER} may include (${seen})")
      endif()
      break()  # the first file found is the one compiled
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "src/${FOLDER}: ${count} include(s) outside its folders:\n  ${text}\n"
          "A folder includes only itself and the folders below it; move what both need into one of those.")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
