# The usual hardening of a distribution's programs: checked string and memory calls, stack
# canaries and stack clash probes, control-flow marks on x86, relocations made read-only
# before main, and position-independent programs. The flags are given to the programs' own
# targets; the tests are left as they are.
option(QUARMEL_HARDEN
       "Build with _FORTIFY_SOURCE, stack protection, full RELRO, PIE and the like" ON)
set(quarmel_hardening_flags "")
set(quarmel_hardening_link_flags "")
if(NOT QUARMEL_HARDEN OR WIN32)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Each flag where the compiler takes it.
function(quarmel_add_hardening_flag flag variable)
  check_cxx_compiler_flag(${flag} ${variable})
  if(${variable})
    list(APPEND quarmel_hardening_flags ${flag})
    set(quarmel_hardening_flags ${quarmel_hardening_flags} PARENT_SCOPE)
  endif()
endfunction()
quarmel_add_hardening_flag(-fstack-protector-strong QUARMEL_HAVE_STACK_PROTECTOR_STRONG)
quarmel_add_hardening_flag(-fstack-clash-protection QUARMEL_HAVE_STACK_CLASH_PROTECTION)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  quarmel_add_hardening_flag(-fcf-protection QUARMEL_HAVE_CF_PROTECTION)
endif()

# The checked calls need optimisation to see the sizes; the sanitizers check those calls
# themselves. A level the caller gives in the flags is the caller's choice and stays;
# otherwise 3, where the compiler and the C library know it, or else 2. A compiler that
# defines its own level is told this one.
string(TOUPPER "${CMAKE_BUILD_TYPE}" quarmel_build_type)
set(quarmel_caller_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${quarmel_build_type}}")
if(quarmel_caller_flags MATCHES "-[DU] *_FORTIFY_SOURCE")
  message(STATUS "_FORTIFY_SOURCE: as the compiler flags set it")
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
       AND NOT QUARMEL_SANITIZE AND NOT QUARMEL_FUZZ)
  # glibc takes a level it does not know for the highest it does, so ask what it made of 3.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles("
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error no third level
    #endif
    int main() { return 0; }" QUARMEL_HAVE_FORTIFY_SOURCE_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(QUARMEL_HAVE_FORTIFY_SOURCE_3)
    list(APPEND quarmel_hardening_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  else()
    list(APPEND quarmel_hardening_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()

set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
check_cxx_source_compiles("int main() { return 0; }" QUARMEL_HAVE_FULL_RELRO)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(QUARMEL_HAVE_FULL_RELRO)
  set(quarmel_hardening_link_flags -Wl,-z,relro -Wl,-z,now)
endif()
