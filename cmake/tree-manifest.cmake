# ulvek_tree_manifest(OUT FILES_VAR DIR...)
# Writes OUT, a list of every file, link and directory under the DIRs (a DIR
# that does not exist lists nothing), and sets FILES_VAR to the files among
# them. OUT is rewritten only when the list changes, so a rule that depends on
# it and on the files runs again when one is removed: depending on the files
# alone catches only changes to those still there. CMake checks the lists at
# each build (CONFIGURE_DEPENDS), so adding or removing a file re-runs it.
function(ulvek_tree_manifest out files_var)
  set(lines "")
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
    list(SORT entries)
    foreach(e ${entries})
      string(APPEND lines "${e}\n")
      if(NOT IS_DIRECTORY ${e})
        list(APPEND files ${e})
      endif()
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${lines}" @ONLY)
  set(${files_var} ${files} PARENT_SCOPE)
endfunction()
