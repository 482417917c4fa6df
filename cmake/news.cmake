# The release notes: a release in NEWS is a line "VERSION (YYYY-MM-DD)" followed by its
# "  * " notes, newest first. Used when configuring and by cmake/debian_changelog.cmake.

set(quarmel_news_release_line
    "^([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")

# The count of days from 1970-01-01 to a date, reckoned in 400-year eras of 146097 days from
# a year that starts in March.
function(quarmel_days_since_1970 year month day result)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted_month "${month} + 9")
  else()
    math(EXPR shifted_month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${result} ${days} PARENT_SCOPE)
endfunction()

# The month and the day of a release line's match as numbers: math() would take 08 for
# octal.
macro(quarmel_release_date_of_match)
  set(release_version ${CMAKE_MATCH_1})
  set(release_year ${CMAKE_MATCH_2})
  set(release_month_text ${CMAKE_MATCH_3})
  set(release_day_text ${CMAKE_MATCH_4})
  string(REGEX REPLACE "^0" "" release_month ${release_month_text})
  string(REGEX REPLACE "^0" "" release_day ${release_day_text})
endmacro()

# The newest release's version, the start of its day (UTC) in seconds since 1970, the time
# that the packages made from these sources carry, and its date as a manual page gives it
# ("December 25, 2026").
function(quarmel_newest_release news version_result epoch_result date_result)
  file(STRINGS "${news}" lines REGEX "${quarmel_news_release_line}")
  if(NOT lines)
    message(FATAL_ERROR "${news} holds no release")
  endif()
  list(GET lines 0 newest)
  string(REGEX MATCH "${quarmel_news_release_line}" ignored "${newest}")
  quarmel_release_date_of_match()
  quarmel_days_since_1970(${release_year} ${release_month} ${release_day} days)
  math(EXPR epoch "${days} * 86400")
  set(months January February March April May June July August September October November
             December)
  math(EXPR month_index "${release_month} - 1")
  list(GET months ${month_index} month)
  set(${version_result} ${release_version} PARENT_SCOPE)
  set(${epoch_result} ${epoch} PARENT_SCOPE)
  set(${date_result} "${month} ${release_day}, ${release_year}" PARENT_SCOPE)
endfunction()
