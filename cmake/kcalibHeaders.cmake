# kcalib_header_closure(<out-var> <header>...)
#
# The given headers (named as they are included: "kcalib/calib.h", "toolkit/diag/diag.h") and every project header they reach
# through quoted includes, transitively. An include is looked up in the source root, in
# include/ and in the generated include/ of the build tree; angle-bracket includes are
# system headers and are not followed. The scanned headers become configure dependencies,
# so a new include in one of them recomputes the set on the next build.
#
# A quoted include that resolves nowhere is reported: an installed header that names a file
# the installation lacks would break every consumer that includes it.
function(kcalib_header_closure out)
  set(search ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo rel)
    if(rel IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${rel})
    set(path)
    foreach(dir IN LISTS search)
      if(EXISTS ${dir}/${rel})
        set(path ${dir}/${rel})
        break()
      endif()
    endforeach()
    if(NOT path)
      message(WARNING "installed headers: \"${rel}\" not found in the source or build tree")
      continue()
    endif()
    if(NOT path MATCHES "^${PROJECT_BINARY_DIR}/")
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    endif()
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      list(APPEND todo ${inc})
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kcalib_install_headers(<header>...)
#
# Installs headers, named as they are included ("kcalib/calib.h", "toolkit/std/vector.h"),
# below KCALIB_INCLUDE_INSTALL_DIR under that same name.
function(kcalib_install_headers)
  foreach(rel IN LISTS ARGN)
    foreach(dir ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
      if(EXISTS ${dir}/${rel})
        get_filename_component(sub ${rel} DIRECTORY)
        install(FILES ${dir}/${rel} DESTINATION ${KCALIB_INCLUDE_INSTALL_DIR}/${sub})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
