# Run by the install script: the directories an install makes, for an uninstall to remove.
# quarmel_absent_directories is called before the first file is laid out, and
# quarmel_note_made_directories after the last.

# The directories of the install's destinations (relative to the prefix, or absolute) and
# those above them that do not exist yet.
function(quarmel_absent_directories destinations result)
  set(absent "")
  foreach(destination IN LISTS destinations)
    if(NOT IS_ABSOLUTE "${destination}")
      set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    set(directory "$ENV{DESTDIR}${destination}")
    while(NOT directory STREQUAL "" AND NOT EXISTS "${directory}" AND NOT IS_SYMLINK "${directory}")
      list(APPEND absent "${directory}")
      get_filename_component(parent "${directory}" DIRECTORY)
      if(parent STREQUAL directory)
        break()
      endif()
      set(directory "${parent}")
    endwhile()
  endforeach()
  set(${result} "${absent}" PARENT_SCOPE)
endfunction()

# Writes `list_file`: of the directories `absent`, those the install made, and those an
# earlier install noted there that are still there, deepest first, one a line.
function(quarmel_note_made_directories list_file absent)
  set(earlier "")
  if(EXISTS "${list_file}")
    file(STRINGS "${list_file}" earlier)
  endif()
  set(made "")
  foreach(directory IN LISTS absent earlier)
    if(IS_DIRECTORY "${directory}")
      list(APPEND made "${directory}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES made)
  # A directory sorts before those below it.
  list(SORT made ORDER DESCENDING)
  list(JOIN made "\n" text)
  if(made)
    string(APPEND text "\n")
  endif()
  file(WRITE "${list_file}" "${text}")
endfunction()
