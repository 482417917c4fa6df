# The usual hardening of a distribution's programs: checked string and memory calls, stack
# canaries, relocations made read-only before main, and position-independent programs.
# The flags are given to the programs' own targets; the tests are left as they are.
option(QUARMEL_HARDEN "Build with _FORTIFY_SOURCE=2, stack protection, full RELRO and PIE" ON)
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

check_cxx_compiler_flag(-fstack-protector-strong QUARMEL_HAVE_STACK_PROTECTOR_STRONG)
if(QUARMEL_HAVE_STACK_PROTECTOR_STRONG)
  list(APPEND quarmel_hardening_flags -fstack-protector-strong)
endif()

# The checked calls need optimisation to see the sizes; the sanitizers check those calls
# themselves. A compiler that defines its own level is told this one.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT QUARMEL_SANITIZE AND NOT QUARMEL_FUZZ)
  list(APPEND quarmel_hardening_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
check_cxx_source_compiles("int main() { return 0; }" QUARMEL_HAVE_FULL_RELRO)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(QUARMEL_HAVE_FULL_RELRO)
  set(quarmel_hardening_link_flags -Wl,-z,relro -Wl,-z,now)
endif()
