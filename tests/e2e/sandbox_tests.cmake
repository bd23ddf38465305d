# End-to-end tests of the real binary, each in a private sandbox (tests/e2e/sandbox.sh).
# They need root and namespaces and fail, never skip, without them.
set(logrotate_config ${PROJECT_SOURCE_DIR}/packaging/corvanix-updater.logrotate)

# "name timeout labels [args...]"; labels joined by commas.
set(e2e_scenarios
  "first_install 60 e2e" "update_existing 60 e2e" "no_install 90 e2e"
  "unit_failures 90 e2e" "rename_failure 60 e2e" "log_file 90 e2e" "run_mode 90 e2e"
  "crash_consistency 240 e2e" "next_check 150 e2e,slow"
  "log_rotation 150 e2e,slow ${logrotate_config}"
  "download_faults 90 e2e" "systemctl_faults 90 e2e" "log_disk_full 60 e2e"
  "stdout_closed 60 e2e" "random_kills 180 e2e" "two_instances 60 e2e" "stall_next_check 210 e2e,slow")
foreach(entry IN LISTS e2e_scenarios)
  separate_arguments(entry)
  list(POP_FRONT entry name timeout labels)
  string(REPLACE "," ";" labels "${labels}")
  add_test(NAME e2e.${name}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh --
            bash ${CMAKE_CURRENT_LIST_DIR}/scenarios.sh $<TARGET_FILE:corvanix-updater> ${name} ${entry})
  set_tests_properties(e2e.${name} PROPERTIES LABELS "${labels}" RUN_SERIAL TRUE TIMEOUT ${timeout})
endforeach()
