# cmake -P dist_host_test.cmake: corvanix_check_dist_host on good and bad distribution hosts.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DistHost.cmake)

set(failures 0)
# "ok|text" or "bad|text"; the forms the build scripts and tests pass are among the good ones.
foreach(case IN ITEMS
    "ok|corvanix-dist.invalid" "ok|updates.corvanix.test:8443" "ok|updates.example.com"
    "ok|127.0.0.1:44321" "ok|localhost" "ok|Updates.Example.COM:1" "ok|a:65535"
    "ok|xn--bcher-kva.example" "ok|0.0.0.0" "ok|255.255.255.255" "ok|[::1]" "ok|[::1]:8443"
    "ok|[2001:db8::1]" "ok|[2001:DB8:0:0:0:0:0:1]:443" "ok|[::ffff:192.0.2.1]" "ok|[::]"
    "ok|[1:2:3:4:5:6:7::]"
    "bad|" "bad|host:notaport?x#y" "bad|host:" "bad|:443" "bad|host:0" "bad|host:65536"
    "bad|host:08443" "bad|host:99999999999" "bad|host:-1" "bad|host:1:2" "bad|host/path"
    "bad|host?x" "bad|host#y" "bad|user@host" "bad|host name" "bad|\"host\"" "bad|host\\x"
    "bad|-host" "bad|host-" "bad|host..example" "bad|.host" "bad|host." "bad|under_score.example"
    "bad|256.0.0.1" "bad|1.2.3" "bad|1.2.3.4.5" "bad|010.0.0.1" "bad|host.123" "bad|::1"
    "bad|[::1" "bad|::1]" "bad|[]" "bad|[1::2::3]" "bad|[:::1]" "bad|[1:2:3:4:5:6:7:8:9]"
    "bad|[1:2:3:4:5:6:7]" "bad|[12345::1]" "bad|[::1%25eth0]" "bad|[::1]8443"
    "bad|[::ffff:1.2.3]" "bad|[host]" "bad|[1:2:3:4:5:6:7:8::]" "bad|[1:]" "bad|[:1]"
    "bad|host;other" "bad|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example")
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} want)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${case}" ${from} -1 text)
  corvanix_check_dist_host("${text}" error)
  if(want STREQUAL "ok" AND NOT error STREQUAL "")
    message(SEND_ERROR "'${text}': refused (${error}), expected it accepted")
    math(EXPR failures "${failures} + 1")
  elseif(want STREQUAL "bad" AND error STREQUAL "")
    message(SEND_ERROR "'${text}': accepted, expected a refusal")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "distribution hosts OK")
