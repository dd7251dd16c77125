# Adds every folder below `root` that has its own CMakeLists.txt, so a new
# package needs no edit of a shared list.
function(orvo_add_package_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
