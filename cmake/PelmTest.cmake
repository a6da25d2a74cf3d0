# pelm_add_test(NAME name SOURCES files... LIBS libs... LABELS labels... [WIDGETS])
#
# One executable and one CTest entry per component. Every test runs with a private HOME and
# XDG folders inside the build tree, so no test reads or writes the user's own settings, log
# or outbox, and with a fixed UTF-8 locale and the offscreen platform for widget tests.
function(pelm_add_test)
    cmake_parse_arguments(T "WIDGETS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_NAME)
        message(FATAL_ERROR "pelm_add_test: NAME is required")
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
    target_compile_definitions(${T_NAME} PRIVATE
        PELM_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
        PELM_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        PELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

    set(home ${CMAKE_BINARY_DIR}/tests/home/${T_NAME})
    file(MAKE_DIRECTORY ${home})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(env
        "LANG=C.UTF-8"
        "LC_ALL=C.UTF-8"
        "HOME=${home}"
        "XDG_CONFIG_HOME=${home}/.config"
        "XDG_DATA_HOME=${home}/.local/share"
        "XDG_CACHE_HOME=${home}/.cache"
        "QT_QPA_PLATFORM=offscreen")
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if("unit" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY PELM_UNIT_TESTS ${T_NAME})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "${env}"
        LABELS "${T_LABELS}"
        TIMEOUT ${T_TIMEOUT}
        # Exit code 77: the test could not run on this machine (no root, no namespaces).
        SKIP_RETURN_CODE 77)
endfunction()
