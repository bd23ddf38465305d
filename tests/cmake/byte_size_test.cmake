# cmake -P byte_size_test.cmake: corvanix_parse_byte_size on good and bad sizes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ByteSize.cmake)

set(failures 0)
# "text|bytes", bytes empty for a text that must be refused
foreach(case IN ITEMS "1|1" "1000|1000" "4K|4096" "4k|4096" "512M|536870912" "1G|1073741824"
                      "2G|2147483648" "0010|10" " 7M |7340032" "999999999G|1073741822926258176"
                      "999999999999999999|999999999999999999"
                      "0|" "0G|" "|" "-5|" "1.5G|" "1T|" "1GB|" "1 G|" "G|" "1000000000G|"
                      "1000000000000000000|" "0x10|")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 text)
  list(GET case 1 want)
  corvanix_parse_byte_size("${text}" bytes error)
  if(want STREQUAL "")
    if(error STREQUAL "" OR NOT bytes STREQUAL "")
      message(SEND_ERROR "'${text}': accepted as '${bytes}', expected a refusal")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT error STREQUAL "" OR NOT bytes STREQUAL want)
    message(SEND_ERROR "'${text}': got '${bytes}' (${error}), expected ${want}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "byte sizes OK")
