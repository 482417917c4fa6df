# Writes the Debian changelog of the package from the release notes, newest release first.
#   cmake -DNEWS=NEWS -DOUTPUT=changelog -DPACKAGE=quarmel -DMAINTAINER="Name <address>"
#         -P debian_changelog.cmake
# A release in NEWS is a line "VERSION (YYYY-MM-DD)" followed by its "  * " notes.

include(${CMAKE_CURRENT_LIST_DIR}/news.cmake)

# The weekday of a date: 1970-01-01 was a Thursday.
function(weekday_of year month day result)
  quarmel_days_since_1970(${year} ${month} ${day} days)
  math(EXPR index "(${days} + 4) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${index} name)
  set(${result} ${name} PARENT_SCOPE)
endfunction()

function(close_entry)
  if(entry_date)
    string(APPEND changelog "\n -- ${MAINTAINER}  ${entry_date}\n")
    set(changelog "${changelog}" PARENT_SCOPE)
  endif()
endfunction()

set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
file(STRINGS "${NEWS}" lines)
set(changelog "")
set(entry_date "")
foreach(line IN LISTS lines)
  if(line MATCHES "${quarmel_news_release_line}")
    quarmel_release_date_of_match()
    close_entry()
    if(changelog)
      string(APPEND changelog "\n")
    endif()
    string(APPEND changelog "${PACKAGE} (${release_version}) unstable; urgency=medium\n\n")
    weekday_of(${release_year} ${release_month} ${release_day} weekday)
    math(EXPR month_index "${release_month} - 1")
    list(GET month_names ${month_index} month_name)
    set(entry_date "${weekday}, ${release_day_text} ${month_name} ${release_year} 00:00:00 +0000")
  elseif(entry_date AND line MATCHES "^  ")
    string(APPEND changelog "${line}\n")
  endif()
endforeach()
close_entry()
if(NOT changelog)
  message(FATAL_ERROR "${NEWS} holds no release")
endif()
file(WRITE "${OUTPUT}" "${changelog}")
