# The hardening Debian gives its own packages (dpkg-buildflags with hardening=+all), on by
# default: a root daemon that parses what a network peer sends should make an overflow hard
# to turn into code execution.
#
# The flags go in front of CMAKE_<LANG>_FLAGS and CMAKE_EXE_LINKER_FLAGS, which hold the
# packager's CXXFLAGS and LDFLAGS: those come later on the command line and so have the
# last word (-fno-stack-protector, -U_FORTIFY_SOURCE, ...).
# Include after CORVANIX_SANITIZE and CORVANIX_FUZZ are set.

option(CORVANIX_HARDEN "Build with Debian's hardening flags (PIE, stack protector, fortified libc calls, full RELRO)" ON)
if(NOT CORVANIX_HARDEN)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# PIE, so that address-space randomisation moves the program too.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# A format string that is not a literal is an error (GCC and clang both know the flag).
set(_corvanix_harden_flags "-Wformat -Werror=format-security")
foreach(_flag -fstack-protector-strong -fstack-clash-protection)
  string(MAKE_C_IDENTIFIER "CORVANIX_HAS${_flag}" _var)
  check_cxx_compiler_flag("${_flag}" ${_var})
  if(${_var})
    string(APPEND _corvanix_harden_flags " ${_flag}")
  endif()
endforeach()
# Control-flow protection: Intel CET on x86, branch protection on arm64; nothing elsewhere.
check_cxx_compiler_flag(-fcf-protection CORVANIX_HAS_CF_PROTECTION)
check_cxx_compiler_flag(-mbranch-protection=standard CORVANIX_HAS_BRANCH_PROTECTION)
if(CORVANIX_HAS_CF_PROTECTION)
  string(APPEND _corvanix_harden_flags " -fcf-protection")
elseif(CORVANIX_HAS_BRANCH_PROTECTION)
  string(APPEND _corvanix_harden_flags " -mbranch-protection=standard")
endif()

# Fortified libc calls need optimisation (glibc warns and does nothing at -O0, as in Debug),
# and the sanitizers want to see the plain calls they intercept.
if(NOT CORVANIX_SANITIZE AND NOT CORVANIX_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # A packager who sets the level in CXXFLAGS keeps it, without a redefinition warning.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
endif()

set(CMAKE_CXX_FLAGS "${_corvanix_harden_flags} ${CMAKE_CXX_FLAGS}")
# Full RELRO: relocations, the GOT included, read-only once the program has started.
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro,-z,now ${CMAKE_EXE_LINKER_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS "-Wl,-z,relro,-z,now ${CMAKE_SHARED_LINKER_FLAGS}")
