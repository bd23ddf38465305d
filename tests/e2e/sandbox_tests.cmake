# End-to-end tests of the real binary, each in a private sandbox (tests/e2e/sandbox.sh).
# They need root and namespaces and fail, never skip, without them. A sandbox has its own
# network, mounts, processes and temporary folder, so they run side by side.
set(logrotate_config ${PROJECT_SOURCE_DIR}/packaging/corvanix-updater.logrotate)

# "name timeout labels [args...]"; labels joined by commas.
set(e2e_scenarios
  "first_install 60 e2e" "update_existing 60 e2e" "no_install 90 e2e"
  "unit_failures 90 e2e" "rename_failure 60 e2e" "log_file 90 e2e" "run_mode 90 e2e"
  "crash_consistency 240 e2e" "next_check 150 e2e,slow"
  "log_rotation 330 e2e,slow ${logrotate_config}"
  "download_faults 90 e2e ${_max_artifact_bytes}" "systemctl_faults 90 e2e" "log_disk_full 60 e2e"
  "stdout_closed 60 e2e" "random_kills 180 e2e" "two_instances 60 e2e" "stall_next_check 210 e2e,slow"
  "inherited_signals 60 e2e" "working_directory 90 e2e" "durability_order 90 e2e"
  "notify_protocol 60 e2e" "unsized_file_system 60 e2e" "stop_requests 60 e2e"
  "unreadable_record 90 e2e" "own_paths 90 e2e" "broken_stdout 60 e2e")
foreach(entry IN LISTS e2e_scenarios)
  separate_arguments(entry)
  list(POP_FRONT entry name timeout labels)
  string(REPLACE "," ";" labels "${labels}")
  add_test(NAME e2e.${name}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --host ${UPDATER_DIST_HOST} --
            bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater> ${name} ${entry})
  set_tests_properties(e2e.${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()

# The updater built with one trusted key, for the signed-build scenario. The key pair is made
# by minisign when the build folder is first configured, and its secret half stays there to
# sign the scenario's builds: the reference signer, never our own code.
set(e2e_key ${CMAKE_CURRENT_BINARY_DIR}/e2e-release)
if(NOT EXISTS ${e2e_key}.pub)
  execute_process(COMMAND ${MINISIGN} -G -W -p ${e2e_key}.pub -s ${e2e_key}.key
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    file(REMOVE ${e2e_key}.pub ${e2e_key}.key)
    message(FATAL_ERROR "minisign could not make the end-to-end test key (${rc})")
  endif()
endif()
file(STRINGS ${e2e_key}.pub e2e_key_lines)
list(GET e2e_key_lines 1 e2e_public_key)
list(TRANSFORM corvanix_core_sources PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE e2e_sources)
add_executable(corvanix-updater-signed ${PROJECT_SOURCE_DIR}/src/driver/main.cc ${e2e_sources})
target_include_directories(corvanix-updater-signed PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(corvanix-updater-signed PRIVATE
  ${corvanix_build_definitions} CORVANIX_TRUSTED_KEYS="${e2e_public_key}")
# The same libraries as the core, so the two builds can never link differently.
get_target_property(e2e_core_libraries corvanix_core LINK_LIBRARIES)
target_link_libraries(corvanix-updater-signed PRIVATE ${e2e_core_libraries})

add_test(NAME e2e.signed_builds
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --host ${UPDATER_DIST_HOST} --
          bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater> signed_builds
          $<TARGET_FILE:corvanix-updater-signed> ${e2e_key})
set_tests_properties(e2e.signed_builds PROPERTIES LABELS e2e TIMEOUT 120)

# The signed record's folder can't be flushed (strace fails the call): told for what it is.
add_test(NAME e2e.signed_record_unflushed
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --host ${UPDATER_DIST_HOST} --
          bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater>
          signed_record_unflushed $<TARGET_FILE:corvanix-updater-signed> ${e2e_key})
set_tests_properties(e2e.signed_record_unflushed PROPERTIES LABELS e2e TIMEOUT 90)

# --help and --version of both builds, and arguments refused.
add_test(NAME e2e.command_line
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --host ${UPDATER_DIST_HOST} --
          bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater> command_line
          ${PROJECT_VERSION} ${_max_artifact_bytes} $<TARGET_FILE:corvanix-updater-signed>
          ${e2e_key})
set_tests_properties(e2e.command_line PROPERTIES LABELS e2e TIMEOUT 90)

# As on a booted machine with the tree cloned in root's home: /run (and /root) carry mounts of
# their own, which the sandbox's stack on; its checks must see its own on top, and the tree
# must stay visible on its private /root.
add_test(NAME e2e.over_host_mounts
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/host_layout.sh ${PROJECT_SOURCE_DIR} ${UPDATER_DIST_HOST}
          $<TARGET_FILE:corvanix-updater> first_install)
set_tests_properties(e2e.over_host_mounts PROPERTIES LABELS e2e TIMEOUT 60)

# A state folder under a path the sandbox covers would vanish inside it: refused, by name.
add_test(NAME e2e.dir_under_hidden_path
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --dir /var/run/corvanix-sandbox-hidden -- true)
set_tests_properties(e2e.dir_under_hidden_path PROPERTIES LABELS e2e TIMEOUT 30
  PASS_REGULAR_EXPRESSION "--dir /var/run/corvanix-sandbox-hidden is under /run, which the sandbox hides")

# The fault campaign (fault_campaign.sh): every call of one check on the updater's files failed,
# then interrupted, in turn, each run followed by a restarted check; and, one test each so they
# spread over the cores, the dimensions that start from another state (repair), run two checks
# in one process (second-check), send stop signals (signal, in two halves; with keys, at the
# calls on the signed record alone), break standard output (stdout, with keys and without),
# fail the systemctl calls (command), fail each call at every occurrence for three checks,
# then clear the fault (lasting), or put something else at its own paths
# (path, with keys and without). One sandbox per test, so they run side by side. A quick
# systemctl stand-in keeps thousands of runs within minutes; its
# COST (seconds at -j2, measured) starts the long ones first.
add_executable(campaign-systemctl ${CMAKE_CURRENT_LIST_DIR}/campaign_systemctl.cc)
target_link_libraries(campaign-systemctl PRIVATE OpenSSL::Crypto)
add_library(campaign-pause MODULE ${CMAKE_CURRENT_LIST_DIR}/campaign_pause.cc)
target_link_libraries(campaign-pause PRIVATE ${CMAKE_DL_LIBS})
# "test-name check dimensions cost"
set(campaign_tests
  "keyless_installing keyless_installing errno,kill 200"
  "keyless_current keyless_current errno,kill 70"
  "keyed_installing keyed_installing errno,kill 280"
  "keyed_current_recorded keyed_current_recorded errno,kill 90"
  "keyed_current_unrecorded keyed_current_unrecorded errno,kill 120"
  "repair keyless_current repair 55"
  "second_check keyed_current_unrecorded second-check 45"
  "signal keyless_installing signal/default 320"
  "signal_ignored keyless_installing signal/ignored 250"
  "output_and_commands keyless_installing stdout,command 50"
  "keyed_signals_and_output keyed_installing signal/signed-record,stdout 150"
  "lasting_keyless_installing keyless_installing lasting 45"
  "lasting_keyed_installing keyed_installing lasting 60"
  "paths keyless_installing path 50"
  "paths_keyed keyed_installing path 70")
foreach(entry IN LISTS campaign_tests)
  separate_arguments(entry)
  list(GET entry 0 name)
  list(GET entry 1 check)
  list(GET entry 2 dimensions)
  list(GET entry 3 cost)
  add_test(NAME e2e.fault_campaign.${name}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --host ${UPDATER_DIST_HOST} --
            bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater>
            fault_campaign ${check} $<TARGET_FILE:campaign-systemctl>
            $<TARGET_FILE:corvanix-updater-signed> ${e2e_key} $<TARGET_FILE:campaign-pause>
            ${dimensions})
  set_tests_properties(e2e.fault_campaign.${name} PROPERTIES LABELS "e2e;campaign" TIMEOUT 900
    COST ${cost})
endforeach()
