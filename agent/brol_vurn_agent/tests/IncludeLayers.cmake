# The application folder is built in layers: a file includes only files of its own
# folder or of folders of lower layers, so that no two folders include each other and
# the application reads bottom to top. This script fails on an include between two
# folders that is not an allowed pair, and on an allowed pair that does not point down.
#
#   cmake -DAPP_DIR=<agent/brol_vurn_agent> -P IncludeLayers.cmake
#
# Files under a tests/ folder are not checked: tests sit on top of what they test.
cmake_minimum_required(VERSION 3.25)

# The layers, bottom to top (the README's layout table); main.cpp belongs to app's.
set(layer_1 runtime)
set(layer_2 media)
set(layer_3 platform)
set(layer_4 ui)
set(layer_5 cloud terminal)
set(layer_6 helper)
set(layer_7 host)
set(layer_8 panel viewer)
set(layer_9 mainwindow share)
set(layer_10 app)
set(layer_count 10)

# The folders each folder includes from, as "from:to". An include between two folders
# that are not listed here fails: list the pair, which must point to a lower layer.
set(allowed_pairs
  media:runtime
  platform:runtime platform:media
  ui:platform
  cloud:platform cloud:ui
  terminal:platform terminal:ui
  helper:runtime helper:media helper:platform helper:ui helper:cloud
  host:runtime host:media host:platform host:ui host:cloud host:terminal host:helper
  panel:runtime panel:platform panel:ui panel:cloud panel:helper panel:host
  viewer:media viewer:platform viewer:ui viewer:cloud viewer:host
  mainwindow:platform mainwindow:ui mainwindow:cloud mainwindow:terminal mainwindow:host mainwindow:panel
  share:platform share:ui share:cloud share:host share:panel
  app:runtime app:media app:platform app:ui app:terminal app:helper app:host app:panel app:viewer
  app:mainwindow app:share
)

if(NOT APP_DIR OR NOT IS_DIRECTORY "${APP_DIR}")
  message(FATAL_ERROR "APP_DIR must name the application folder (agent/brol_vurn_agent)")
endif()

foreach(n RANGE 1 ${layer_count})
  foreach(folder IN LISTS layer_${n})
    set(layer_of_${folder} ${n})
  endforeach()
endforeach()

# The folder a path inside the application folder belongs to; empty for a file at the
# top other than main.cpp.
function(folder_of path out)
  if(path STREQUAL "main.cpp")
    set(${out} app PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
foreach(pair IN LISTS allowed_pairs)
  if(NOT pair MATCHES "^([^:]+):([^:]+)$")
    list(APPEND problems "allowed pair '${pair}' is not from:to")
    continue()
  endif()
  set(from ${CMAKE_MATCH_1})
  set(to ${CMAKE_MATCH_2})
  if(NOT DEFINED layer_of_${from} OR NOT DEFINED layer_of_${to})
    list(APPEND problems "allowed pair ${pair}: a folder without a layer")
  elseif(NOT layer_of_${to} LESS layer_of_${from})
    list(APPEND problems
         "allowed pair ${pair}: ${to} (layer ${layer_of_${to}}) is not below ${from} (layer ${layer_of_${from}})")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${APP_DIR}" "${APP_DIR}/*.cpp" "${APP_DIR}/*.hpp" "${APP_DIR}/*.h" "${APP_DIR}/*.c"
     "${APP_DIR}/*.in")
list(SORT sources)
set(files 0)
set(crossing 0)
foreach(file IN LISTS sources)
  if(file MATCHES "(^|/)tests/")
    continue()
  endif()
  math(EXPR files "${files} + 1")
  folder_of("${file}" from)
  if(NOT from OR NOT DEFINED layer_of_${from})
    list(APPEND problems "${file}: its folder has no layer (add it to a layer here and in the README)")
    continue()
  endif()
  file(STRINGS "${APP_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    # Headers of other modules and generated ones are not the application folder's.
    if(NOT EXISTS "${APP_DIR}/${included}")
      continue()
    endif()
    folder_of("${included}" to)
    if(to STREQUAL from)
      continue()
    endif()
    math(EXPR crossing "${crossing} + 1")
    if(NOT "${from}:${to}" IN_LIST allowed_pairs)
      set(where "${to} has no layer")
      if(DEFINED layer_of_${to})
        set(where "layer ${layer_of_${from}} to layer ${layer_of_${to}}")
      endif()
      list(APPEND problems "${file} includes ${included}: ${from}:${to} is not an allowed pair (${where})")
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${count} include(s) against the application folder's layers:\n  ${text}")
endif()
message(STATUS "${files} files, ${crossing} includes between folders, all of them downward")
